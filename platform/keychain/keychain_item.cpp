/*
 * Converts keychain items to and from the binary property list that forms the plaintext of a
 * keychain file, and validates the owner type of an access object. EncodeItems builds one
 * dictionary per StoredItem under {"Version", "Items"}, serializes it, then overwrites the secret
 * bytes left in the intermediate Value. DecodeItems parses the bytes, checks the version and the
 * item count, and hands each entry to DecodeItem, which rejects any missing or wrongly typed field
 * and any owner integer out of range. One bad entry fails the whole list with
 * errSecInvalidKeychain, and the parsed tree's secrets are cleansed on every path.
 */
#include "platform/keychain/keychain_item.h"

#include <openssl/crypto.h>

#include "platform/security/os_status.h"
#include "platform/serialization/property_list.h"

namespace cv::security {

std::optional<KeychainAccess> KeychainAccess::CreateWithOwnerAndACL(uid_t uid, gid_t gid, uint32_t ownerType,
                                                                    const Array& acl, HVError* error) {
  // Only kSecUseOnlyUID, kSecUseOnlyGID and kSecHonorRoot may be set. For example, 0x8000 has a
  // bit outside 0x103, so it is refused with errSecParam.
  if (ownerType & ~uint32_t(kSecMatchBits | kSecHonorRoot)) {
    HVSetError(error, OSStatusError(errSecParam));
    return std::nullopt;
  }
  return KeychainAccess{uid, gid, ownerType, acl};
}

namespace keychain_file {

namespace {

constexpr int64_t kItemsVersion = 1;
constexpr std::string_view kGenericPasswordClass = "genp";

// Sets the status only when the caller passed a pointer, and returns an empty optional of the
// caller's own result type, so each error path takes one line.
template <class T>
std::optional<T> Failed(OSStatus* status, OSStatus value) {
  if (status) *status = value;
  return std::nullopt;
}

// Gives nullptr both for an absent key and for a value that is not a string, so callers need only
// one check.
const std::string* StringAt(const Value& dictionary, std::string_view key) {
  const Value* value = dictionary.find(key);
  return value ? value->string() : nullptr;
}

// Gives nullopt both when the key is absent and when its value is not an integer.
std::optional<int64_t> IntegerAt(const Value& dictionary, std::string_view key) {
  const Value* value = dictionary.find(key);
  return value && value->isInteger() ? value->integer() : std::nullopt;
}

std::optional<StoredItem> DecodeItem(const Value& entry) {
  if (!entry.isDictionary()) return std::nullopt;
  const std::string* identifier = StringAt(entry, "Identifier");
  const std::string* itemClass = StringAt(entry, "Class");
  const std::string* label = StringAt(entry, "Label");
  const std::string* service = StringAt(entry, "Service");
  const std::string* account = StringAt(entry, "Account");
  const Value* secret = entry.find("Data");
  const Value* owner = entry.find("Owner");
  const Value* acl = entry.find("ACL");
  const Value* created = entry.find("Created");
  const Value* modified = entry.find("Modified");
  // Class must be exactly "genp", and every field must be present with the expected type;
  // otherwise the entry is rejected.
  if (!identifier || !itemClass || *itemClass != kGenericPasswordClass || !label || !service || !account ||
      !secret || !secret->isData() || !owner || !owner->isDictionary() || !acl || !acl->isArray() || !created ||
      !created->isDate() || !modified || !modified->isDate()) {
    return std::nullopt;
  }
  auto uid = IntegerAt(*owner, "UID");
  auto gid = IntegerAt(*owner, "GID");
  auto type = IntegerAt(*owner, "Type");
  // The owner integers are bounded to 0..UINT32_MAX before they are narrowed to uid_t, gid_t and
  // uint32_t. A crafted -1 or 2^32 is therefore refused instead of wrapping to another owner.
  if (!uid || !gid || !type || *uid < 0 || *uid > UINT32_MAX || *gid < 0 || *gid > UINT32_MAX || *type < 0 ||
      *type > UINT32_MAX) {
    return std::nullopt;
  }
  StoredItem stored;
  stored.item.identifier = *identifier;
  stored.item.attributes = {*label, *service, *account};
  stored.item.access = {uid_t(*uid), gid_t(*gid), uint32_t(*type), *acl->array()};
  stored.item.created = *created->date();
  stored.item.modified = *modified->date();
  stored.secret = *secret->data();
  // Sizes are checked again on read, so a file cannot yield an item larger than an add would
  // accept.
  if (!WithinItemLimits(stored.item.attributes, stored.secret.size())) return std::nullopt;
  return stored;
}

// Uses OPENSSL_cleanse so that the compiler does not drop the overwrite as a dead store.
void Cleanse(Data& bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

// Overwrites the secrets held in a decoded or encoded list before it is let go (the library's own
// copies are out of reach).
void CleanseSecrets(Value& list) {
  Dictionary* top = list.dictionary();
  if (!top) return;
  auto items = top->find("Items");
  // Tolerates any shape, because it also runs on parsed input: a missing or non-array Items leaves
  // nothing to clean.
  if (items == top->end() || !items->second.array()) return;
  for (Value& entry : *items->second.array()) {
    Dictionary* fields = entry.dictionary();
    if (!fields) continue;
    auto secret = fields->find("Data");
    if (secret == fields->end()) continue;
    // The value is ours and not const; only its accessor is.
    if (const Data* data = secret->second.data()) Cleanse(const_cast<Data&>(*data));
  }
}

}  // namespace

bool WithinItemLimits(const GenericPasswordAttributes& attributes, size_t secretLength) {
  return attributes.label.size() <= kMaxAttributeLength && attributes.service.size() <= kMaxAttributeLength &&
         attributes.account.size() <= kMaxAttributeLength && secretLength <= kMaxSecretLength;
}

std::optional<Data> EncodeItems(const std::vector<StoredItem>& items, OSStatus* status) {
  // The count is refused with errSecDataTooLarge before any entry is built.
  if (items.size() > kMaxItems) return Failed<Data>(status, errSecDataTooLarge);
  Array entries;
  entries.reserve(items.size());
  for (const StoredItem& stored : items) {
    const KeychainItem& item = stored.item;
    entries.push_back(Value::Dict({
        {"Identifier", item.identifier},
        {"Class", kGenericPasswordClass},
        {"Label", item.attributes.label},
        {"Service", item.attributes.service},
        {"Account", item.attributes.account},
        {"Data", stored.secret},
        {"Owner", Value::Dict({{"UID", int64_t(item.access.ownerUID)},
                               {"GID", int64_t(item.access.ownerGID)},
                               {"Type", int64_t(item.access.ownerType)}})},
        {"ACL", item.access.acl},
        {"Created", item.created},
        {"Modified", item.modified},
    }));
  }
  Value list = Value::Dict({{"Version", kItemsVersion}, {"Items", std::move(entries)}});
  auto bytes = plist::Serialize(list, plist::Format::Binary);
  // Runs whether or not serialization succeeded. The serialized bytes that are returned belong to
  // the caller.
  CleanseSecrets(list);
  // A serializer failure is reported as errSecAllocate.
  if (!bytes) return Failed<Data>(status, errSecAllocate);
  return bytes;
}

std::optional<std::vector<StoredItem>> DecodeItems(std::span<const uint8_t> plaintext, OSStatus* status) {
  auto list = plist::Parse(plaintext);
  if (!list) return Failed<std::vector<StoredItem>>(status, errSecInvalidKeychain);
  const Value* version = list->find("Version");
  const Value* entries = list->find("Items");
  std::optional<std::vector<StoredItem>> result;
  // Version must equal 1 exactly. The entry count is capped at kMaxItems before reserve, so the
  // reservation is bounded.
  if (version && version->isInteger() && version->integer() == kItemsVersion && entries && entries->isArray() &&
      entries->array()->size() <= kMaxItems) {
    result.emplace();
    result->reserve(entries->array()->size());
    for (const Value& entry : *entries->array()) {
      auto stored = DecodeItem(entry);
      if (!stored) {
        // One undecodable entry discards every entry decoded so far, rather than returning a
        // partial list.
        result.reset();
        break;
      }
      result->push_back(std::move(*stored));
    }
  }
  // Runs on both the success and the failure path. The StoredItems keep their own copies of the
  // secrets, assigned in DecodeItem.
  CleanseSecrets(*list);
  if (!result) return Failed<std::vector<StoredItem>>(status, errSecInvalidKeychain);
  return result;
}

}  // namespace keychain_file

}  // namespace cv::security
