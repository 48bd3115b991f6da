// Items of a keychain: generic passwords with their attributes, their access and their secret.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/security/os_status.h"

namespace cv::security {

// Owner types of an access object (SecAccessOwnerType).
enum : uint32_t {
  kSecUseOnlyUID = 1,
  kSecUseOnlyGID = 2,
  kSecHonorRoot = 0x100,
  kSecMatchBits = kSecUseOnlyUID | kSecUseOnlyGID,
};

// Who owns an item and the access control list that applies besides the owner. It is recorded
// with the item and returned with it; the keychain file's own mode (0600, root's) is what keeps
// everyone else from the secrets.
struct KeychainAccess {
  uid_t ownerUID = 0;
  gid_t ownerGID = 0;
  uint32_t ownerType = kSecUseOnlyUID;
  Array acl;  // empty: no entries besides the owner

  // SecAccessCreateWithOwnerAndACL: errSecParam for owner type bits it does not know.
  static std::optional<KeychainAccess> CreateWithOwnerAndACL(uid_t uid, gid_t gid, uint32_t ownerType,
                                                             const Array& acl, HVError* error = nullptr);
  bool operator==(const KeychainAccess&) const = default;
};

// The three attributes by which a generic password is labelled and found.
struct GenericPasswordAttributes {
  std::string label;
  std::string service;
  std::string account;
  bool operator==(const GenericPasswordAttributes&) const = default;
};

// A reference to an item as found or added: its attributes at that moment and the identifier by
// which later calls find it again.
struct KeychainItem {
  std::string identifier;
  GenericPasswordAttributes attributes;
  KeychainAccess access;
  Date created;
  Date modified;
};

namespace keychain_file {

// Sizes an item may have; larger ones are refused with errSecDataTooLarge.
inline constexpr size_t kMaxAttributeLength = 4096;
inline constexpr size_t kMaxSecretLength = 1u << 20;
inline constexpr size_t kMaxItems = 4096;

struct StoredItem {
  KeychainItem item;
  Data secret;
};

// The plaintext of a keychain file: a binary property list {"Version": 1, "Items": [...]}.
std::optional<Data> EncodeItems(const std::vector<StoredItem>& items, OSStatus* status);
// errSecInvalidKeychain for anything that is not such a list.
std::optional<std::vector<StoredItem>> DecodeItems(std::span<const uint8_t> plaintext, OSStatus* status);

// Whether the attributes and secret are within the sizes above.
bool WithinItemLimits(const GenericPasswordAttributes& attributes, size_t secretLength);

}  // namespace keychain_file

}  // namespace cv::security
