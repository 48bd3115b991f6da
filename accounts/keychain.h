// HVKeychain: a file keychain holding one JSON value per item, each a generic password whose
// label, service and account are the item's name.
//
// Errors are in the domain "com.corvane.keychain.error": keychain calls fail with the keychain's
// status as code, the description "<call>: <the platform's message>" and the keychain's path under
// "Keychain"; data that is not JSON fails with code 10001 and a fixed text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/keychain/keychain.h"

inline constexpr std::string_view kHVKeychainErrorDomain = "com.corvane.keychain.error";
inline constexpr std::string_view kHVKeychainErrorKeychainKey = "Keychain";
inline constexpr int64_t kHVKeychainDataError = 10001;

class HVKeychain {
 public:
  // The system domain's default keychain, looked up once per root and remembered; nil when the
  // lookup fails or the path does not fit the platform's 1024-byte buffer.
  static std::optional<std::string> defaultKeychainPath();

  // initWithKeychain:password:error: opens the keychain at the path and creates it, with the
  // password, when there is none. A nil path gives nil without an error. Without a password the
  // system's own unlock applies (the system keychain's key).
  static std::shared_ptr<HVKeychain> initWithKeychain(const std::optional<std::string>& path,
                                                      const std::optional<std::string>& password,
                                                      HVError* error = nullptr);

  const std::shared_ptr<cv::security::Keychain>& keychain() const { return keychain_; }
  const std::string& path() const { return path_; }
  const std::optional<std::string>& password() const { return password_; }

  // The JSON value (an object or an array) stored under the name, or nil.
  std::optional<cv::Value> getItem(const std::string& name, HVError* error = nullptr);
  // Replaces the item: the old one is deleted, then the new one is created (owned by root, no
  // access list). A value that is not JSON leaves the stored item untouched.
  bool setItem(const std::string& name, const cv::Value& data, HVError* error = nullptr);
  // Deleting an item that does not exist succeeds.
  bool deleteItem(const std::string& name, HVError* error = nullptr);
  // Deletes the whole keychain file.
  bool deleteWithError(HVError* error = nullptr);
  bool unlockWithError(HVError* error = nullptr);

  // error:fromOSStatus:method: fills the slot, when given, with the keychain error of a failed
  // call; always returns YES.
  bool error(HVError* error, cv::security::OSStatus status, std::string_view method) const;

  HVKeychain(const HVKeychain&) = delete;
  HVKeychain& operator=(const HVKeychain&) = delete;
  ~HVKeychain();

 private:
  HVKeychain(std::string path, std::optional<std::string> password);
  std::optional<std::span<const uint8_t>> passwordBytes() const;
  bool fail(HVError* error, const HVError& callError, std::string_view method) const;

  size_t passwordLength_ = 0;                 // UTF-8 bytes of the password
  std::optional<cv::Data> passwordString_;    // the password's UTF-8 bytes, or none
  std::shared_ptr<cv::security::Keychain> keychain_;
  std::string path_;
  std::optional<std::string> password_;
};
