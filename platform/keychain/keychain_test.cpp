// Keychain files through the platform-style calls: items, locking, passwords, the system keychain.
#include "platform/keychain/keychain.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "platform/core/format.h"
#include "platform/fs/files.h"
#include "platform/keychain/system_key.h"
#include "platform/testing/temporary_root.h"

namespace cv::security {
namespace {

// Cheap enough to derive hundreds of times; the default's cost is measured in bench/.
const KeyDerivation kFastScrypt = KeyDerivation::Scrypt(10, 8, 1);

// Views the string's bytes without copying them; the span is valid only while the string lives.
std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
// Copies the bytes into a string so secrets can be compared with literals.
std::string Text(const Data& data) { return std::string(data.begin(), data.end()); }

class KeychainTest : public ::testing::Test {
 protected:
  std::string path() const { return root_("/Library/Application Support/Corvane/agent/Account.keychain"); }

  // Uses EXPECT rather than ASSERT because an ASSERT cannot sit in a function that returns a
  // value; callers check the pointer themselves.
  std::shared_ptr<Keychain> CreateKeychain(const std::string& password = "platform-uuid",
                                           const KeyDerivation& derivation = kFastScrypt) {
    HVError error;
    auto keychain = Keychain::Create(path(), password, false, nullptr, &error, derivation);
    EXPECT_TRUE(keychain) << Describe(error);
    return keychain;
  }

  // Label, service and account are all the same string, so findGenericPassword(name, name) finds
  // the item.
  static GenericPasswordAttributes Named(const std::string& name) { return {name, name, name}; }

  // Also requires the error's description to equal CopyErrorMessageString for its code, so every
  // checked status carries that message.
  static OSStatus StatusOf(const HVError& error) {
    EXPECT_EQ(error.domain(), kHVOSStatusErrorDomain);
    EXPECT_EQ(error.localizedDescription(), CopyErrorMessageString(OSStatus(error.code())));
    return OSStatus(error.code());
  }

  cv::testing::TemporaryRoot root_{"corvane-keychain-test"};
};

TEST_F(KeychainTest, ItemsRoundTripWithBothKeyDerivations) {
  // Both iterations create a keychain at the same path. The deleteKeychain at the end of each
  // iteration is what lets the second Create succeed instead of failing with
  // errSecDuplicateKeychain.
  for (const KeyDerivation& derivation : {kFastScrypt, KeyDerivation::PBKDF2(1000)}) {
    SCOPED_TRACE(int(derivation.function));
    auto created = CreateKeychain("secret password", derivation);
    ASSERT_TRUE(created);
    HVError error;
    auto access = KeychainAccess::CreateWithOwnerAndACL(0, 0, kSecUseOnlyUID, {}, &error);
    ASSERT_TRUE(access) << Describe(error);
    ASSERT_TRUE(created->addGenericPassword({"the label", "the service", "the account"}, Bytes("{\"token\":\"t\"}"),
                                            &*access, &error))
        << Describe(error);

    // Another reference to the file starts locked and sees the item once unlocked.
    auto opened = Keychain::Open(path());
    ASSERT_TRUE(opened);
    // A freshly opened reference reports read and write permission but not the unlock bit.
    EXPECT_EQ(opened->status(), std::optional<uint32_t>(kSecReadPermStatus | kSecWritePermStatus));
    Data secret;
    EXPECT_FALSE(opened->findGenericPassword("the service", "the account", &secret, &error));
    // A locked reference fails with errSecInteractionNotAllowed rather than errSecItemNotFound.
    EXPECT_EQ(StatusOf(error), errSecInteractionNotAllowed);
    ASSERT_TRUE(opened->unlock(Bytes("secret password"), &error)) << Describe(error);
    EXPECT_EQ(opened->status(), std::optional<uint32_t>(kSecUnlockStateStatus | kSecReadPermStatus | kSecWritePermStatus));
    auto item = opened->findGenericPassword("the service", "the account", &secret, &error);
    ASSERT_TRUE(item) << Describe(error);
    EXPECT_EQ(Text(secret), "{\"token\":\"t\"}");
    EXPECT_EQ(item->attributes, (GenericPasswordAttributes{"the label", "the service", "the account"}));
    EXPECT_EQ(item->access, (KeychainAccess{0, 0, kSecUseOnlyUID, {}}));

    // Service and account together name an item.
    EXPECT_FALSE(opened->findGenericPassword("the service", "another account", nullptr, &error));
    EXPECT_EQ(StatusOf(error), errSecItemNotFound);
    EXPECT_FALSE(opened->addGenericPassword({"x", "the service", "the account"}, Bytes("other"), nullptr, &error));
    EXPECT_EQ(StatusOf(error), errSecDuplicateItem);

    // Changes made through one reference are seen through the other.
    ASSERT_TRUE(opened->modifyItem(*item, nullptr, Bytes("replaced"), &error)) << Describe(error);
    ASSERT_TRUE(created->findGenericPassword("the service", "the account", &secret, &error)) << Describe(error);
    EXPECT_EQ(Text(secret), "replaced");
    ASSERT_TRUE(created->deleteItem(*item, &error)) << Describe(error);
    EXPECT_FALSE(opened->findGenericPassword("the service", "the account", nullptr, &error));
    EXPECT_EQ(StatusOf(error), errSecItemNotFound);
    EXPECT_FALSE(opened->deleteItem(*item, &error));
    // After the item has been deleted, the stale reference gives errSecInvalidItemRef rather than
    // errSecItemNotFound.
    EXPECT_EQ(StatusOf(error), errSecInvalidItemRef);

    opened->lock();
    EXPECT_FALSE(opened->addGenericPassword(Named("n"), Bytes("s"), nullptr, &error));
    EXPECT_EQ(StatusOf(error), errSecInteractionNotAllowed);

    ASSERT_TRUE(opened->deleteKeychain(&error)) << Describe(error);
    // deleteKeychain removes the file itself, not just its items.
    EXPECT_FALSE(fs::Exists(path()));
  }
}

TEST_F(KeychainTest, TheDefaultKeyDerivationOpensWhatItCreated) {
  // Checks the default parameters first, so that a failure to unlock below is not mistaken for a
  // parameter out of bounds.
  ASSERT_TRUE(KeyDerivation::Default().withinBounds());
  ASSERT_TRUE(CreateKeychain("pw", KeyDerivation::Default()));
  auto opened = Keychain::Open(path());
  HVError error;
  EXPECT_TRUE(opened->unlock(Bytes("pw"), &error)) << Describe(error);
}

TEST_F(KeychainTest, PasswordsMissingFilesAndExistingFilesGiveThePlatformsStatuses) {
  auto opened = Keychain::Open(path());
  HVError error;
  EXPECT_FALSE(opened->status(&error));
  // For a missing file, status, unlock and deleteKeychain all report errSecNoSuchKeychain.
  EXPECT_EQ(StatusOf(error), errSecNoSuchKeychain);
  EXPECT_FALSE(opened->unlock(Bytes("pw"), &error));
  EXPECT_EQ(StatusOf(error), errSecNoSuchKeychain);
  EXPECT_FALSE(opened->deleteKeychain(&error));
  EXPECT_EQ(StatusOf(error), errSecNoSuchKeychain);

  ASSERT_TRUE(CreateKeychain("right"));
  EXPECT_FALSE(opened->unlock(Bytes("wrong"), &error));
  EXPECT_EQ(StatusOf(error), errSecAuthFailed);
  EXPECT_EQ(error.localizedDescription(), "The user name or passphrase you entered is not correct.");
  EXPECT_FALSE(opened->unlock(Bytes(""), &error));
  EXPECT_EQ(StatusOf(error), errSecAuthFailed);
  // Without a password only the system keychain can be unlocked; nobody can be asked for this one.
  EXPECT_FALSE(opened->unlock(std::nullopt, &error));
  // A wrong password gives errSecAuthFailed, but no password at all gives
  // errSecInteractionNotAllowed.
  EXPECT_EQ(StatusOf(error), errSecInteractionNotAllowed);

  EXPECT_FALSE(Keychain::Create(path(), "again", false, nullptr, &error, kFastScrypt));
  EXPECT_EQ(StatusOf(error), errSecDuplicateKeychain);
  // Creating a keychain outside the system path without a password is errSecParam.
  EXPECT_FALSE(Keychain::Create(root_("/other.keychain"), std::nullopt, false, nullptr, &error, kFastScrypt));
  EXPECT_EQ(StatusOf(error), errSecParam);
  // With the fourth argument true, Create fails with errSecInteractionNotAllowed.
  EXPECT_FALSE(Keychain::Create(root_("/other.keychain"), "pw", true, nullptr, &error, kFastScrypt));
  EXPECT_EQ(StatusOf(error), errSecInteractionNotAllowed);
  // An empty path is refused with errSecParam.
  EXPECT_FALSE(Keychain::Open("", &error));
  EXPECT_EQ(StatusOf(error), errSecParam);

  // The empty password is a password like any other.
  auto empty = Keychain::Create(root_("/empty.keychain"), "", false, nullptr, &error, kFastScrypt);
  ASSERT_TRUE(empty) << Describe(error);
  EXPECT_TRUE(Keychain::Open(root_("/empty.keychain"))->unlock(Bytes(""), &error)) << Describe(error);
}

TEST_F(KeychainTest, FileIsRootsAloneAndHoldsNoSecretInTheClear) {
  // The umask is cleared so that the 0600 mode checked below must come from the keychain code
  // itself, not from a restrictive umask.
  const mode_t previousMask = ::umask(0);
  auto keychain = CreateKeychain();
  ::umask(previousMask);
  ASSERT_TRUE(keychain);
  const std::string secret = "{\"token\":\"9f8e7d6c5b4a\",\"device\":\"D3V1C3\"}";
  ASSERT_TRUE(keychain->addGenericPassword({"com.corvane.connect-login", "com.corvane.connect-login", "acct-name"},
                                           Bytes(secret), nullptr));
  struct stat info {};
  ASSERT_EQ(::stat(path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Expects the file to be owned by uid 0, so the test assumes it runs as root.
  EXPECT_EQ(info.st_uid, 0u);

  const std::string file = fs::ReadTextFile(path()).value_or("");
  ASSERT_FALSE(file.empty());
  // Neither the secret, nor parts of it, nor the label or the account may appear in the file's
  // bytes.
  for (const std::string& needle : {secret, std::string("9f8e7d6c5b4a"), std::string("D3V1C3"),
                                    std::string("com.corvane.connect-login"), std::string("acct-name")}) {
    EXPECT_EQ(file.find(needle), std::string::npos) << needle;
  }
}

TEST_F(KeychainTest, EveryWriteReplacesTheFileWhole) {
  auto keychain = CreateKeychain();
  ASSERT_TRUE(keychain);
  auto item = keychain->addGenericPassword(Named("item"), Bytes("0"), nullptr);
  ASSERT_TRUE(item);
  struct stat before {};
  ASSERT_EQ(::stat(path().c_str(), &before), 0);
  const std::string firstBytes = fs::ReadTextFile(path()).value_or("");
  ASSERT_TRUE(keychain->modifyItem(*item, nullptr, Bytes("0")));
  struct stat after {};
  ASSERT_EQ(::stat(path().c_str(), &after), 0);
  // A different inode shows that the file was replaced rather than rewritten in place.
  EXPECT_NE(before.st_ino, after.st_ino);
  // The same content is sealed under a fresh nonce.
  EXPECT_NE(fs::ReadTextFile(path()).value_or(""), firstBytes);
  const auto folder = std::filesystem::path(path()).parent_path();
  // Exactly one entry must remain in the folder, so no temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

TEST_F(KeychainTest, AWriterKilledAtAnyMomentLeavesAWholeKeychain) {
  ASSERT_TRUE(CreateKeychain());
  for (int round = 0; round < 4; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    // The child rewrites the item forever. It ends only through SIGKILL, or through _exit(1) or
    // _exit(2) on a failure.
    if (child == 0) {
      ::close(fds[0]);
      auto keychain = Keychain::Open(path());
      if (!keychain->unlock(Bytes("platform-uuid"))) ::_exit(1);
      for (int counter = 0;; ++counter) {
        const std::string value = Format("value %d", counter);
        auto item = keychain->findGenericPassword("item", "item");
        bool ok = item ? keychain->modifyItem(*item, nullptr, Bytes(value)).has_value()
                       : keychain->addGenericPassword(Named("item"), Bytes(value), nullptr).has_value();
        if (!ok) ::_exit(2);
        // After four successful writes the child signals through the pipe; the parent's read
        // blocks until then.
        if (counter == 3) (void)!::write(fds[1], "x", 1);
      }
    }
    ::close(fds[1]);
    char ready = 0;
    ASSERT_EQ(::read(fds[0], &ready, 1), 1);
    ::close(fds[0]);
    // Let it get well into another write before it dies.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 7));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Round by round the parent waits 5, 12, 19 and 26 ms before the kill. WIFSIGNALED tells that
    // kill apart from the child's own failure exits.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed with " << WEXITSTATUS(status);

    auto reader = Keychain::Open(path());
    HVError error;
    ASSERT_TRUE(reader->unlock(Bytes("platform-uuid"), &error)) << Describe(error);
    Data secret;
    ASSERT_TRUE(reader->findGenericPassword("item", "item", &secret, &error)) << Describe(error);
    // Checks only that the secret starts with "value ". Any counter is accepted, since the kill
    // may land before or after any given write.
    EXPECT_EQ(Text(secret).rfind("value ", 0), 0u) << Text(secret);
  }
}

TEST_F(KeychainTest, WritersInSeveralObjectsLoseNoChange) {
  ASSERT_TRUE(CreateKeychain());
  // Each thread opens its own Keychain object. All 20 items must be found afterwards, so each add
  // has to build on the file's current contents.
  auto writer = [&](int which) {
    auto keychain = Keychain::Open(path());
    ASSERT_TRUE(keychain->unlock(Bytes("platform-uuid")));
    for (int i = 0; i < 10; ++i) {
      HVError error;
      EXPECT_TRUE(keychain->addGenericPassword(Named(Format("item-%d-%d", which, i)), Bytes("s"), nullptr, &error))
          << Describe(error);
    }
  };
  std::thread first(writer, 1);
  std::thread second(writer, 2);
  first.join();
  second.join();
  auto reader = Keychain::Open(path());
  ASSERT_TRUE(reader->unlock(Bytes("platform-uuid")));
  for (int which : {1, 2}) {
    for (int i = 0; i < 10; ++i) {
      const std::string name = Format("item-%d-%d", which, i);
      EXPECT_TRUE(reader->findGenericPassword(name, name)) << name;
    }
  }
}

TEST_F(KeychainTest, ItemSizesAreBounded) {
  auto keychain = CreateKeychain();
  ASSERT_TRUE(keychain);
  HVError error;
  // One byte over kMaxSecretLength, that is 1,048,577 bytes.
  const Data big(keychain_file::kMaxSecretLength + 1, 'x');
  EXPECT_FALSE(keychain->addGenericPassword(Named("big"), big, nullptr, &error));
  EXPECT_EQ(StatusOf(error), errSecDataTooLarge);
  const std::string longName(keychain_file::kMaxAttributeLength + 1, 'n');
  EXPECT_FALSE(keychain->addGenericPassword(Named(longName), Bytes("s"), nullptr, &error));
  EXPECT_EQ(StatusOf(error), errSecDataTooLarge);
  // A secret of exactly kMaxSecretLength is accepted, so the limit is inclusive.
  auto item = keychain->addGenericPassword(Named("ok"), Data(keychain_file::kMaxSecretLength, 'y'), nullptr, &error);
  ASSERT_TRUE(item) << Describe(error);
  EXPECT_FALSE(keychain->modifyItem(*item, nullptr, big, &error));
  EXPECT_EQ(StatusOf(error), errSecDataTooLarge);
  // 0x8000 is outside the owner type bits that are allowed.
  EXPECT_FALSE(KeychainAccess::CreateWithOwnerAndACL(0, 0, 0x8000, {}, &error));
  EXPECT_EQ(StatusOf(error), errSecParam);
}

TEST_F(KeychainTest, TheSystemKeychainUnlocksWithTheSystemKey) {
  auto systemPath = Keychain::DomainDefaultPath(PreferencesDomain::System);
  ASSERT_TRUE(systemPath);
  // DomainDefaultPath resolves beneath the temporary root, and the User domain has none.
  EXPECT_EQ(*systemPath, root_("/Library/Keychains/System.keychain"));
  HVError error;
  EXPECT_FALSE(Keychain::DomainDefaultPath(PreferencesDomain::User, &error));
  EXPECT_EQ(StatusOf(error), errSecNoDefaultKeychain);

  auto created = Keychain::Create(*systemPath, std::nullopt, false, nullptr, &error, kFastScrypt);
  ASSERT_TRUE(created) << Describe(error);
  ASSERT_TRUE(created->addGenericPassword(Named("legacy"), Bytes("{}"), nullptr, &error)) << Describe(error);
  struct stat info {};
  ASSERT_EQ(::stat(SystemKeyPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Creating the system keychain without a password leaves a key file at SystemKeyPath, mode 0600
  // and exactly kSystemKeyLength bytes long.
  EXPECT_EQ(info.st_size, off_t(kSystemKeyLength));

  auto opened = Keychain::Open(*systemPath);
  ASSERT_TRUE(opened->unlock(std::nullopt, &error)) << Describe(error);
  EXPECT_TRUE(opened->findGenericPassword("legacy", "legacy", nullptr, &error)) << Describe(error);

  // A key that others could read is not a key any more.
  ASSERT_EQ(::chmod(SystemKeyPath().c_str(), 0644), 0);
  // While the key is readable by others, unlock refuses it with errSecNotAvailable.
  EXPECT_FALSE(Keychain::Open(*systemPath)->unlock(std::nullopt, &error));
  EXPECT_EQ(StatusOf(error), errSecNotAvailable);
  ASSERT_EQ(::chmod(SystemKeyPath().c_str(), 0600), 0);
  // Another key: the keychain no longer opens.
  ASSERT_TRUE(fs::RemoveItem(SystemKeyPath()));
  EXPECT_FALSE(Keychain::Open(*systemPath)->unlock(std::nullopt, &error));
  // Once the key file has been removed, unlock gets errSecAuthFailed rather than
  // errSecNotAvailable.
  EXPECT_EQ(StatusOf(error), errSecAuthFailed);
}

TEST(KeychainStatusTest, MessagesAreThePlatforms) {
  struct Case {
    OSStatus status;
    const char* message;
  };
  const Case cases[] = {
      {errSecAuthFailed, "The user name or passphrase you entered is not correct."},
      {errSecItemNotFound, "The specified item could not be found in the keychain."},
      {errSecDuplicateItem, "The specified item already exists in the keychain."},
      {errSecNoSuchKeychain, "The specified keychain could not be found."},
      {errSecInteractionNotAllowed, "User interaction is not allowed."},
      {errSecInvalidKeychain, "The specified keychain is not a valid keychain file."},
      {errSecParam, "One or more parameters passed to a function were not valid."},
      {-25999, "OSStatus -25999"},
  };
  // -25999 is in neither table, so it takes the "OSStatus <n>" form.
  for (const Case& c : cases) EXPECT_EQ(CopyErrorMessageString(c.status), c.message) << c.status;
}

}  // namespace
}  // namespace cv::security
