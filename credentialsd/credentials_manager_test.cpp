// The daemon's reads and writes against real keychains in a temporary root, called directly (the
// services and their signature checks run in the end-to-end tests).
#include "credentialsd/credentials_manager.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "accounts/credentials_protocol.h"
#include "foundation/log.h"
#include "foundation/system_info.h"
#include "platform/fs/files.h"
#include "platform/security/os_status.h"
#include "platform/testing/temporary_root.h"

namespace {

namespace sec = cv::security;

// The item name under which the manager stores credentials in both keychains. The tests read and
// plant it directly to see what the manager wrote or to arrange what it will read.
const std::string kItem(kHVCredentialsKeychainItem);

cv::Dictionary Credentials(const std::string& token) {
  return {{"token", token}, {"device", "device-" + token}, {"type", 0},
          {"data", cv::Value::Dict({{"email", token + "@example.com"}})}};
}

// Both members can be set together, as when a legacy copy answers and the private keychain's error
// comes with it.
struct ReadResult {
  std::optional<cv::Dictionary> credentials;
  std::optional<HVError> error;
};

struct WriteResult {
  // Starts false, so a reply that never arrives reads as a failed write.
  bool ok = false;
  std::optional<HVError> error;
};

class CredentialsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { HVLogSetThreshold(HVLogLevelInfo); }

  // A started manager of this root (lenient verifier: the test program is not signed).
  std::shared_ptr<HVCredentialsManager> Manager() {
    // A new manager for each call. The default HVCodeSign made in this unsigned test program has
    // no team and no requirement.
    auto manager = std::make_shared<HVCredentialsManager>(std::make_shared<HVCodeSign>());
    HVError error;
    EXPECT_TRUE(manager->start(&error)) << Describe(error);
    return manager;
  }

  static ReadResult Read(HVCredentialsManager& manager) {
    ReadResult result;
    // The result is returned as soon as the call comes back, so these helpers only see a reply
    // delivered before getCredentialsWithReply returns.
    manager.getCredentialsWithReply([&](std::optional<cv::Dictionary> credentials, std::optional<HVError> error) {
      result = {std::move(credentials), std::move(error)};
    });
    return result;
  }

  static WriteResult Write(HVCredentialsManager& manager, const std::optional<cv::Dictionary>& credentials) {
    WriteResult result;
    manager.setCredentials(credentials, [&](bool ok, std::optional<HVError> error) { result = {ok, std::move(error)}; });
    return result;
  }

  // The private keychain's path inside the temporary root, so nothing outside the root is touched.
  std::string keychainPath() const { return root_("/Library/Application Support/Corvane/agent/Account.keychain"); }

  std::shared_ptr<HVKeychain> Legacy() { return HVKeychain::initWithKeychain(HVKeychain::defaultKeychainPath(), std::nullopt); }
  // Defaults to this Mac's platform UUID as the password; passing any other string opens the file
  // as a different Mac would.
  std::shared_ptr<HVKeychain> Private(const std::optional<std::string>& password = GetPlatformUUID()) {
    return HVKeychain::initWithKeychain(keychainPath(), password);
  }

  // An ASSERT failure here returns only from this helper, so the calling test goes on to its next
  // lines.
  static void ExpectKeychainError(const std::optional<HVError>& error, sec::OSStatus status) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), kHVKeychainErrorDomain) << Describe(*error);
    EXPECT_EQ(error->code(), status) << Describe(*error);
  }

  cv::testing::TemporaryRoot root_{"corvane-credentialsd"};
};

TEST_F(CredentialsManagerTest, FirstReadCreatesThePrivateKeychainAndFindsNothing) {
  auto manager = Manager();
  ReadResult read = Read(*manager);
  EXPECT_FALSE(read.credentials);
  // With nothing stored, the private keychain's lookup fails with errSecItemNotFound, prefixed
  // with the platform call's name.
  ExpectKeychainError(read.error, sec::errSecItemNotFound);
  EXPECT_EQ(read.error->localizedDescription(),
            "SecKeychainFindGenericPassword: " + sec::CopyErrorMessageString(sec::errSecItemNotFound));

  struct stat info{};
  ASSERT_EQ(::stat(keychainPath().c_str(), &info), 0);
  // Masking with 07777 keeps the permission and special bits only, so this fails if group or
  // others get any access.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // The file opens with this Mac's platform UUID and nothing else.
  EXPECT_TRUE(Private()->unlockWithError());
  EXPECT_FALSE(Private("another-mac")->unlockWithError());
  // Nothing found leaves the cache empty.
  EXPECT_FALSE(manager->cachedCredentials());
}

TEST_F(CredentialsManagerTest, WritesGoToBothKeychainsAndTheCache) {
  auto manager = Manager();
  WriteResult write = Write(*manager, Credentials("one"));
  EXPECT_TRUE(write.ok);
  EXPECT_FALSE(write.error);
  EXPECT_EQ(manager->cachedCredentials(), Credentials("one"));
  EXPECT_EQ(Private()->getItem(kItem), cv::Value(Credentials("one")));
  EXPECT_EQ(Legacy()->getItem(kItem), cv::Value(Credentials("one")));

  // Answered from the cache: a change behind the daemon's back is not seen, and there is no error.
  ASSERT_TRUE(Private()->setItem(kItem, cv::Value(Credentials("behind"))));
  // The cache answers, so "behind" stays unseen and no error accompanies the reply.
  ReadResult read = Read(*manager);
  EXPECT_EQ(read.credentials, Credentials("one"));
  EXPECT_FALSE(read.error);

  // A fresh daemon reads the private keychain.
  manager->stop();
  // The new manager starts with an empty cache. The private keychain now holds "behind" while the
  // legacy copy still holds "one", so the answer shows that the private keychain takes precedence.
  auto restarted = Manager();
  read = Read(*restarted);
  EXPECT_EQ(read.credentials, Credentials("behind"));
  EXPECT_FALSE(read.error);
}

TEST_F(CredentialsManagerTest, DeletingEmptiesBothKeychainsAndTheCache) {
  auto manager = Manager();
  // Nothing stored yet: deleting still succeeds.
  WriteResult write = Write(*manager, std::nullopt);
  // Deleting an item that is absent from both keychains still counts as success.
  EXPECT_TRUE(write.ok);
  EXPECT_FALSE(write.error);

  ASSERT_TRUE(Write(*manager, Credentials("one")).ok);
  write = Write(*manager, std::nullopt);
  EXPECT_TRUE(write.ok);
  EXPECT_FALSE(manager->cachedCredentials());
  HVError error;
  // The same HVError is reused for both lookups, so each call must set its own code for the second
  // check to mean anything.
  EXPECT_FALSE(Private()->getItem(kItem, &error));
  EXPECT_EQ(error.code(), sec::errSecItemNotFound);
  EXPECT_FALSE(Legacy()->getItem(kItem, &error));
  EXPECT_EQ(error.code(), sec::errSecItemNotFound);
  // With the cache emptied, this read goes back to the keychains and finds nothing.
  ReadResult read = Read(*manager);
  EXPECT_FALSE(read.credentials);
  ExpectKeychainError(read.error, sec::errSecItemNotFound);
}

TEST_F(CredentialsManagerTest, ReadsFallBackToTheLegacyCopyWithThePrivateKeychainsError) {
  ASSERT_TRUE(Legacy()->setItem(kItem, cv::Value(Credentials("legacy"))));
  auto manager = Manager();
  ReadResult read = Read(*manager);
  EXPECT_EQ(read.credentials, Credentials("legacy"));
  // The legacy value comes back with the private keychain's not-found error attached.
  ExpectKeychainError(read.error, sec::errSecItemNotFound);
  // Cached now: the next read has no error.
  read = Read(*manager);
  EXPECT_EQ(read.credentials, Credentials("legacy"));
  EXPECT_FALSE(read.error);
}

TEST_F(CredentialsManagerTest, StoredValueThatIsNotADictionaryIsNoCredentials) {
  // A list stored where a dictionary is expected is rejected with kHVKeychainDataError and is not
  // returned.
  ASSERT_TRUE(Private()->setItem(kItem, cv::Value::List({"token", "device"})));
  auto manager = Manager();
  ReadResult read = Read(*manager);
  EXPECT_FALSE(read.credentials);
  ASSERT_TRUE(read.error);
  EXPECT_TRUE(read.error->is(kHVKeychainErrorDomain, kHVKeychainDataError)) << Describe(*read.error);
  EXPECT_EQ(read.error->localizedDescription(), "Can't deserialize NSDictionary object.");

  // The legacy copy still answers.
  ASSERT_TRUE(Legacy()->setItem(kItem, cv::Value(Credentials("legacy"))));
  // The failed read left the cache empty, so this read reaches the keychains again. The private
  // keychain's data error travels with the legacy credentials.
  read = Read(*manager);
  EXPECT_EQ(read.credentials, Credentials("legacy"));
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.error->code(), kHVKeychainDataError);
}

TEST_F(CredentialsManagerTest, KeychainOfAnotherMacIsReplacedByTheNextWrite) {
  // The file at the private path is created with another UUID as its password, so this Mac's UUID
  // cannot unlock it.
  ASSERT_TRUE(Private("11111111-2222-3333-4444-555555555555")->setItem(kItem, cv::Value(Credentials("foreign"))));
  ASSERT_TRUE(Legacy()->setItem(kItem, cv::Value(Credentials("legacy"))));
  auto manager = Manager();

  ReadResult read = Read(*manager);
  EXPECT_EQ(read.credentials, Credentials("legacy"));
  // The unlock failure is reported alongside the legacy answer.
  ExpectKeychainError(read.error, sec::errSecAuthFailed);
  EXPECT_EQ(read.error->localizedDescription(),
            "SecKeychainUnlock: " + sec::CopyErrorMessageString(sec::errSecAuthFailed));

  ::testing::internal::CaptureStdout();
  // Stdout is captured to confirm that the write deleted the unreadable keychain before writing
  // the new value.
  WriteResult write = Write(*manager, Credentials("fresh"));
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(write.ok) << log;
  EXPECT_FALSE(write.error);
  EXPECT_NE(log.find("Unable to modify keychain entry. Delete: OK"), std::string::npos) << log;
  EXPECT_NE(log.find("Write credentials: OK"), std::string::npos) << log;

  EXPECT_EQ(Private()->getItem(kItem), cv::Value(Credentials("fresh")));
  EXPECT_EQ(Legacy()->getItem(kItem), cv::Value(Credentials("fresh")));
  manager->stop();
  // A newly started manager unlocks the recreated file with this Mac's UUID, and no error comes
  // back.
  read = Read(*Manager());
  EXPECT_EQ(read.credentials, Credentials("fresh"));
  EXPECT_FALSE(read.error);
}

TEST_F(CredentialsManagerTest, ValuesTheKeychainCannotHoldLeaveEverythingAsItWas) {
  auto manager = Manager();
  ASSERT_TRUE(Write(*manager, Credentials("kept")).ok);

  cv::Dictionary notJSON = Credentials("data");
  // A raw data blob in the dictionary is expected to fail as kHVKeychainDataError.
  notJSON["blob"] = cv::Data{1, 2, 3};
  cv::Dictionary tooLarge = Credentials("large");
  // 2 << 20 is 2097152 characters, expected to exceed what a keychain item accepts
  // (errSecDataTooLarge).
  tooLarge["padding"] = std::string(2 << 20, 'x');
  struct Case {
    const char* name;
    cv::Dictionary value;
    int64_t code;
  };
  const Case cases[] = {
      {"not JSON", notJSON, kHVKeychainDataError},
      {"too large", tooLarge, sec::errSecDataTooLarge},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    WriteResult write = Write(*manager, c.value);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(write.ok) << c.name;
    ASSERT_TRUE(write.error) << c.name;
    EXPECT_TRUE(write.error->is(kHVKeychainErrorDomain, c.code)) << c.name << ": " << Describe(*write.error);
    // A value that cannot be stored must not take the delete-and-recreate path seen with another
    // Mac's keychain.
    EXPECT_EQ(log.find("Unable to modify keychain entry"), std::string::npos) << c.name << ": " << log;

    // A failed write leaves the cache and both keychains holding "kept".
    EXPECT_EQ(manager->cachedCredentials(), Credentials("kept")) << c.name;
    EXPECT_EQ(Private()->getItem(kItem), cv::Value(Credentials("kept"))) << c.name;
    EXPECT_EQ(Legacy()->getItem(kItem), cv::Value(Credentials("kept"))) << c.name;
  }
}

}  // namespace
