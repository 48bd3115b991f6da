// File keychains: what the platform's keychain services offer for generic passwords, on an
// encrypted file of our own (keychain_file.h, README.md).
//
// A Keychain is a reference to a file path, like the platform's keychain references: opening one
// never touches the file, and every operation reads the file anew, so a keychain that another
// process changes is seen as it is now. Unlocking keeps the derived key in this object only;
// locking or dropping it forgets the key. Changes are written to a new file that replaces the old
// one, so a reader or a crash sees the old keychain or the new one, never part of one.
//
// Errors are OSStatus-domain errors with the platform's codes and messages (platform/security/os_status.h).
// Calls are safe from several threads; one object's calls run one at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/keychain/key_derivation.h"
#include "platform/keychain/keychain_file.h"
#include "platform/keychain/keychain_item.h"
#include "platform/security/os_status.h"

namespace cv::security {

// SecKeychainStatus bits.
enum : uint32_t {
  kSecUnlockStateStatus = 1,
  kSecReadPermStatus = 2,
  kSecWritePermStatus = 4,
};

enum class PreferencesDomain { User, System, Common, Dynamic };

class Keychain {
 public:
  // SecKeychainCopyDomainDefault + SecKeychainGetPath: the system domain's default keychain,
  // RootPath("/Library/Keychains/System.keychain"). Other domains have none here:
  // errSecNoDefaultKeychain.
  static std::optional<std::string> DomainDefaultPath(PreferencesDomain domain, HVError* error = nullptr);

  // SecKeychainOpen: a reference to the keychain at the path, whether or not the file exists.
  // Only an empty path fails (errSecParam).
  static std::shared_ptr<Keychain> Open(const std::string& path, HVError* error = nullptr);

  // SecKeychainCreate: a new, empty keychain file (0600, missing folders 0755), returned unlocked.
  // Without a password only the system default keychain can be created (with the system key,
  // system_key.h); others fail with errSecParam. `promptUser` cannot be honoured without a user
  // interface: errSecInteractionNotAllowed. An existing file: errSecDuplicateKeychain.
  // `initialAccess` becomes the access of items added without one.
  static std::shared_ptr<Keychain> Create(const std::string& path, const std::optional<std::string>& password,
                                          bool promptUser, const KeychainAccess* initialAccess,
                                          HVError* error = nullptr,
                                          const KeyDerivation& derivation = KeyDerivation::Default());

  const std::string& path() const { return path_; }

  // SecKeychainGetStatus: the kSec*Status bits; errSecNoSuchKeychain when the file is missing. It
  // does not read the file, so a damaged file shows up at unlock.
  std::optional<uint32_t> status(HVError* error = nullptr) const;

  // SecKeychainUnlock with a password, or with none (nullopt): then the system default keychain
  // unlocks with the system key and any other keychain would need the user
  // (errSecInteractionNotAllowed). Checks the whole file: errSecAuthFailed for a wrong password,
  // errSecInvalidKeychain for a damaged file, errSecWrongSecVersion, errSecNoSuchKeychain.
  bool unlock(const std::optional<std::span<const uint8_t>>& password, HVError* error = nullptr);
  // SecKeychainLock: forgets the key.
  void lock();

  // SecKeychainFindGenericPassword: the item whose service and account match, and its secret when
  // `secret` is given. errSecItemNotFound; errSecInteractionNotAllowed while locked.
  std::optional<KeychainItem> findGenericPassword(std::string_view service, std::string_view account,
                                                  Data* secret = nullptr, HVError* error = nullptr);

  // SecKeychainItemCreateFromContent for a generic password: errSecDuplicateItem when an item with
  // the same service and account exists; errSecDataTooLarge beyond the item limits.
  std::optional<KeychainItem> addGenericPassword(const GenericPasswordAttributes& attributes,
                                                 std::span<const uint8_t> secret, const KeychainAccess* access,
                                                 HVError* error = nullptr);

  // SecKeychainItemModifyAttributesAndData: new attributes and/or secret for an item.
  // errSecInvalidItemRef when the item is gone; errSecDuplicateItem when the new service and
  // account belong to another item.
  std::optional<KeychainItem> modifyItem(const KeychainItem& item, const GenericPasswordAttributes* attributes,
                                         std::optional<std::span<const uint8_t>> secret, HVError* error = nullptr);

  // SecKeychainItemDelete: errSecInvalidItemRef when the item is gone.
  bool deleteItem(const KeychainItem& item, HVError* error = nullptr);

  // SecKeychainDelete: removes the file and forgets the key. errSecNoSuchKeychain when missing.
  bool deleteKeychain(HVError* error = nullptr);

  Keychain(const Keychain&) = delete;
  Keychain& operator=(const Keychain&) = delete;
  ~Keychain();

 private:
  struct UnlockState;
  class Transaction;

  explicit Keychain(std::string path);

  bool isSystemDefault() const;

  const std::string path_;
  mutable std::mutex lock_;  // guards unlocked_ and initialAccess_, and serialises this object's operations on the file
  std::unique_ptr<UnlockState> unlocked_;
  std::optional<KeychainAccess> initialAccess_;
};

}  // namespace cv::security
