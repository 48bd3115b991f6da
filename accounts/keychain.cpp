/*
 * Wraps a platform file keychain so that each named item holds one JSON value as a generic
 * password. initWithKeychain opens the file, and creates it only when the status call reports the
 * keychain or the file missing. Every item operation first unlocks with the stored password bytes.
 * Failed platform calls go through fail and error, which build a keychain-domain error carrying
 * the call name and the path. setItem checks the value for JSON and size before it calls
 * deleteItem, so a refused value keeps the old item, and the serialized and fetched secrets are
 * wiped with OPENSSL_cleanse after use.
 */
#include "accounts/keychain.h"

#include <openssl/crypto.h>

#include <map>
#include <mutex>

#include "platform/core/format.h"
#include "platform/core/root_path.h"
#include "platform/serialization/json.h"

namespace {

namespace sec = cv::security;

// A path of 1024 bytes or more is treated as no path; a 1023-byte path is kept.
constexpr size_t kPathBufferSize = 1024;
// The status some keychain calls give for a file that does not exist yet.
constexpr sec::OSStatus kNoSuchFileStatus = 100000;

// The fixed-code data error used by setItem for values that cannot become JSON; unlike error(), it
// carries no keychain path.
HVError DataError(std::string_view description) {
  return HVError::WithDescription(std::string(kHVKeychainErrorDomain), kHVKeychainDataError, std::string(description));
}

// Views the string's bytes without copying, so the span is valid only while that string lives;
// setItem wipes the JSON only after the add call returns.
std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

// The byte copy lets passwordBytes hand a span to unlock and lets the destructor wipe it; with no
// password both stay empty and the length stays 0.
HVKeychain::HVKeychain(std::string path, std::optional<std::string> password)
    : path_(std::move(path)), password_(std::move(password)) {
  if (password_) {
    passwordString_ = cv::Data(password_->begin(), password_->end());
    passwordLength_ = passwordString_->size();
  }
}

HVKeychain::~HVKeychain() {
  if (passwordString_) OPENSSL_cleanse(passwordString_->data(), passwordString_->size());
}

// The cache is keyed by root prefix under a mutex, so a changed root triggers a new lookup, while
// repeated calls for one root return the first answer, a nil one included.
std::optional<std::string> HVKeychain::defaultKeychainPath() {
  static std::mutex lock;
  static std::map<std::string, std::optional<std::string>> lookedUp;  // by root
  std::lock_guard guard(lock);
  const std::string root = cv::RootPrefix();
  auto found = lookedUp.find(root);
  if (found != lookedUp.end()) return found->second;
  auto path = sec::Keychain::DomainDefaultPath(sec::PreferencesDomain::System);
  // An over-long path is cached as nil, so later calls return nil without asking again.
  if (path && path->size() >= kPathBufferSize) path.reset();
  lookedUp.emplace(root, path);
  return path;
}

std::shared_ptr<HVKeychain> HVKeychain::initWithKeychain(const std::optional<std::string>& path,
                                                         const std::optional<std::string>& password,
                                                         HVError* error) {
  if (!path) return nullptr;
  std::shared_ptr<HVKeychain> keychain(new HVKeychain(*path, password));
  HVError callError;
  keychain->keychain_ = sec::Keychain::Open(keychain->path_, &callError);
  if (!keychain->keychain_) {
    keychain->fail(error, callError, "SecKeychainOpen");
    return nullptr;
  }
  // A good status means the file is there; only the no-such-keychain and file-missing statuses
  // lead on to creating it, and any other status fails as SecKeychainGetStatus.
  if (keychain->keychain_->status(&callError)) return keychain;
  const auto status = sec::OSStatus(callError.code());
  if (status != sec::errSecNoSuchKeychain && status != kNoSuchFileStatus) {
    keychain->fail(error, callError, "SecKeychainGetStatus");
    return nullptr;
  }
  keychain->keychain_ = sec::Keychain::Create(keychain->path_, keychain->password_, false, nullptr, &callError);
  if (!keychain->keychain_) {
    keychain->fail(error, callError, "SecKeychainCreate");
    return nullptr;
  }
  return keychain;
}

// Returns true in every case, so callers that must report failure go through fail instead; with a
// null slot nothing is written.
bool HVKeychain::error(HVError* error, sec::OSStatus status, std::string_view method) const {
  if (error) {
    *error = HVError(std::string(kHVKeychainErrorDomain), status,
                     {{std::string(kHVLocalizedDescriptionKey), cv::Format("%@: %@", method, sec::CopyErrorMessageString(status))},
                      {std::string(kHVKeychainErrorKeychainKey), path_}});
  }
  return true;
}

// Takes the platform status from the failed call's error code and returns false, so callers can
// write return fail(...).
bool HVKeychain::fail(HVError* error, const HVError& callError, std::string_view method) const {
  this->error(error, sec::OSStatus(callError.code()), method);
  return false;
}

std::optional<std::span<const uint8_t>> HVKeychain::passwordBytes() const {
  if (!passwordString_) return std::nullopt;
  return std::span<const uint8_t>(passwordString_->data(), passwordLength_);
}

// Runs before each item operation, so a wrong password or a damaged file is reported as
// SecKeychainUnlock before any lookup.
bool HVKeychain::unlockWithError(HVError* error) {
  HVError callError;
  if (keychain_->unlock(passwordBytes(), &callError)) return true;
  return fail(error, callError, "SecKeychainUnlock");
}

std::optional<cv::Value> HVKeychain::getItem(const std::string& name, HVError* error) {
  if (!unlockWithError(error)) return std::nullopt;
  HVError callError;
  cv::Data secret;
  if (!keychain_->findGenericPassword(name, name, &secret, &callError)) {
    fail(error, callError, "SecKeychainFindGenericPassword");
    return std::nullopt;
  }
  const std::string text(secret.begin(), secret.end());
  OPENSSL_cleanse(secret.data(), secret.size());
  // Parse errors fill the caller's slot directly; scalars that parse are turned away below.
  auto value = cv::json::Parse(text, error);
  if (value && !value->isDictionary() && !value->isArray()) {
    // The platform's decoder, without the option for fragments, takes only objects and arrays.
    HVError fragment = HVError::WithDescription(std::string(kHVCocoaErrorDomain), 3840,
                                                "The data couldn’t be read because it isn’t in the correct format.");
    fragment.userInfo()["NSDebugDescription"] =
        "JSON text did not start with array or object and option to allow fragments not set.";
    HVSetError(error, fragment);
    return std::nullopt;
  }
  return value;
}

bool HVKeychain::setItem(const std::string& name, const cv::Value& data, HVError* error) {
  if (!unlockWithError(error)) return false;
  if (!cv::json::IsValidJSONObject(data)) {
    HVSetError(error, DataError("Object is not JSON serializable."));
    return false;
  }
  auto json = cv::json::Serialize(data);
  if (!json) {
    HVSetError(error, DataError("Can't deserialize NSDictionary object."));
    return false;
  }
  const sec::GenericPasswordAttributes attributes{name, name, name};
  // A value the keychain would refuse must not cost the item it replaces.
  if (!sec::keychain_file::WithinItemLimits(attributes, json->size())) {
    this->error(error, sec::errSecDataTooLarge, "SecKeychainItemCreateFromContent");
    return false;
  }
  // Delete-then-create gives the new item a fresh identity and access; a missing old item counts
  // as success.
  if (!deleteItem(name, error)) return false;

  HVError callError;
  // An access failure is passed on as it came, not wrapped with a call name.
  auto access = sec::KeychainAccess::CreateWithOwnerAndACL(0, 0, sec::kSecUseOnlyUID, {}, &callError);
  if (!access) {
    HVSetError(error, callError);
    return false;
  }
  const bool created = keychain_->addGenericPassword(attributes, Bytes(*json), &*access, &callError).has_value();
  // Wiped whether or not the add succeeded, before the result is reported.
  OPENSSL_cleanse(json->data(), json->size());
  if (!created) return fail(error, callError, "SecKeychainItemCreateFromContent");
  return true;
}

bool HVKeychain::deleteItem(const std::string& name, HVError* error) {
  if (!unlockWithError(error)) return false;
  HVError callError;
  auto item = keychain_->findGenericPassword(name, name, nullptr, &callError);
  if (!item) {
    // Not found counts as success, so deleting twice, or before any set, returns true.
    if (callError.code() == sec::errSecItemNotFound) return true;
    return fail(error, callError, "SecKeychainFindGenericPassword");
  }
  if (!keychain_->deleteItem(*item, &callError)) return fail(error, callError, "SecKeychainItemDelete");
  return true;
}

bool HVKeychain::deleteWithError(HVError* error) {
  HVError callError;
  if (keychain_->deleteKeychain(&callError)) return true;
  return fail(error, callError, "SecKeychainDelete");
}
