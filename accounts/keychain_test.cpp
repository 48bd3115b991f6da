/*
 * Exercises HVKeychain inside a temporary root, each test opening one keychain path through Open,
 * which expects success and uses a fixed password unless given another. The tests cover creating a
 * missing keychain and round-tripping items, refusal of a wrong password at unlock, refusal of
 * non-JSON and oversized values without losing the stored item, replacement by delete-and-create,
 * decoder errors for stored non-JSON text, recovery from a damaged file by deleting it, and
 * sharing the system default keychain. The two Expect helpers check the shape of keychain-call
 * errors and of data errors.
 */
#include "accounts/keychain.h"

#include <gtest/gtest.h>

#include "platform/fs/files.h"
#include "platform/testing/temporary_root.h"

namespace {

namespace sec = cv::security;

// Holds a nested object and a numeric field, so a round trip must keep both.
const cv::Value kCredentials = cv::Value::Dict({
    {"token", "user-token-1"},
    {"device", "device-7"},
    {"type", 0},
    {"data", cv::Value::Dict({{"email", "someone@example.com"}})},
});

class HVKeychainTest : public ::testing::Test {
 protected:
  // Resolved inside the temporary root, so each test works on its own file.
  std::string path() const { return root_("/Library/Application Support/Corvane/agent/Account.keychain"); }

  // The shared default password lets separate Open calls reopen one file; tests pass another
  // string to act as a different password.
  std::shared_ptr<HVKeychain> Open(const std::optional<std::string>& password = "0F6C8A52-UUID") {
    HVError error;
    auto keychain = HVKeychain::initWithKeychain(path(), password, &error);
    EXPECT_TRUE(keychain) << Describe(error);
    return keychain;
  }

  // The keychain error of a failed call, as the daemon logs it.
  void ExpectKeychainError(const HVError& error, sec::OSStatus status, const std::string& call) {
    EXPECT_EQ(error.domain(), kHVKeychainErrorDomain);
    EXPECT_EQ(error.code(), status);
    EXPECT_EQ(error.localizedDescription(), call + ": " + sec::CopyErrorMessageString(status));
    // The path under the keychain key tells keychain-call errors from data errors, which must lack
    // it.
    auto keychain = error.userInfo().find(kHVKeychainErrorKeychainKey);
    ASSERT_NE(keychain, error.userInfo().end());
    EXPECT_EQ(keychain->second.stringValue(), path());
  }

  void ExpectDataError(const HVError& error, const std::string& text) {
    EXPECT_TRUE(error.is(kHVKeychainErrorDomain, kHVKeychainDataError)) << Describe(error);
    EXPECT_EQ(error.localizedDescription(), text);
    EXPECT_FALSE(error.userInfo().contains(std::string(kHVKeychainErrorKeychainKey)));
  }

  cv::testing::TemporaryRoot root_{"corvane-keychain-test"};
};

TEST_F(HVKeychainTest, AMissingKeychainIsCreatedAndItemsRoundTripAsJSON) {
  HVError error;
  EXPECT_FALSE(HVKeychain::initWithKeychain(std::nullopt, "pw", &error));
  // A nil path returns nil without writing the error, so its code stays 0.
  EXPECT_EQ(error.code(), 0);  // nil path: no error

  auto keychain = Open();
  ASSERT_TRUE(keychain);
  EXPECT_TRUE(cv::fs::Exists(path()));
  EXPECT_EQ(keychain->path(), path());
  EXPECT_EQ(keychain->password(), std::optional<std::string>("0F6C8A52-UUID"));

  // A fresh keychain has no items, and the failure names the find call, not the decoder.
  EXPECT_FALSE(keychain->getItem("com.corvane.connect-login", &error));
  ExpectKeychainError(error, sec::errSecItemNotFound, "SecKeychainFindGenericPassword");

  ASSERT_TRUE(keychain->setItem("com.corvane.connect-login", kCredentials, &error)) << Describe(error);
  ASSERT_TRUE(keychain->setItem("list", cv::Value::List({1, "two", cv::Value::Dict()}), &error)) << Describe(error);

  // What one process wrote, another opens with the same password.
  auto reopened = Open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->getItem("com.corvane.connect-login", &error), kCredentials) << Describe(error);
  EXPECT_EQ(reopened->getItem("list", &error), cv::Value::List({1, "two", cv::Value::Dict()}));

  ASSERT_TRUE(reopened->deleteItem("list", &error)) << Describe(error);
  EXPECT_TRUE(reopened->deleteItem("list", &error)) << "deleting a missing item succeeds";
  // The first object sees the deletion made through the reopened one, since both use the same
  // file.
  EXPECT_FALSE(keychain->getItem("list"));
}

TEST_F(HVKeychainTest, AnotherPasswordCannotReadTheKeychain) {
  ASSERT_TRUE(Open()->setItem("item", kCredentials));
  auto other = Open("ANOTHER-MACS-UUID");
  ASSERT_TRUE(other);  // opening does not check the password
  HVError error;
  EXPECT_FALSE(other->getItem("item", &error));
  // A wrong password fails at unlock for reading and writing alike, before any item lookup.
  ExpectKeychainError(error, sec::errSecAuthFailed, "SecKeychainUnlock");
  EXPECT_FALSE(other->setItem("item", cv::Value::Dict(), &error));
  ExpectKeychainError(error, sec::errSecAuthFailed, "SecKeychainUnlock");

  // What the daemon does then: delete the file, and the next open starts afresh.
  ASSERT_TRUE(other->deleteWithError(&error)) << Describe(error);
  // The file is gone, so a second delete fails with errSecNoSuchKeychain.
  EXPECT_FALSE(other->deleteWithError(&error));
  ExpectKeychainError(error, sec::errSecNoSuchKeychain, "SecKeychainDelete");
  // The next open recreates the file under the new password, with no items in it.
  auto fresh = Open("ANOTHER-MACS-UUID");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->getItem("item", &error));
  ExpectKeychainError(error, sec::errSecItemNotFound, "SecKeychainFindGenericPassword");
}

TEST_F(HVKeychainTest, AValueThatIsNotJSONLeavesTheStoredItemUntouched) {
  auto keychain = Open();
  ASSERT_TRUE(keychain);
  ASSERT_TRUE(keychain->setItem("item", kCredentials));
  // Raw data, a date, infinity, bare scalars and a null value must each fail the serializability
  // check.
  const cv::Value notJSON[] = {
      cv::Value::Dict({{"token", cv::Data{1, 2, 3}}}),
      cv::Value::Dict({{"when", cv::Date::Now()}}),
      cv::Value::List({std::numeric_limits<double>::infinity()}),
      cv::Value("a string alone"),
      cv::Value(42),
      cv::Value(),
  };
  for (const cv::Value& value : notJSON) {
    HVError error;
    EXPECT_FALSE(keychain->setItem("item", value, &error)) << cv::Describe(value);
    ExpectDataError(error, "Object is not JSON serializable.");
    // After each refusal the first value still reads back, so nothing was deleted.
    EXPECT_EQ(keychain->getItem("item"), kCredentials);
  }
  // Too large for the keychain: refused before the old item is deleted.
  HVError error;
  // 2u << 20 is 2,097,152 'x' characters, enough to fail the size check before deleteItem runs.
  EXPECT_FALSE(keychain->setItem("item", cv::Value::Dict({{"big", std::string(2u << 20, 'x')}}), &error));
  ExpectKeychainError(error, sec::errSecDataTooLarge, "SecKeychainItemCreateFromContent");
  EXPECT_EQ(keychain->getItem("item"), kCredentials);
}

TEST_F(HVKeychainTest, WritingReplacesTheItemWithANewRootOwnedOne) {
  auto keychain = Open();
  ASSERT_TRUE(keychain);
  ASSERT_TRUE(keychain->setItem("com.corvane.connect-login", kCredentials));
  auto first = keychain->keychain()->findGenericPassword("com.corvane.connect-login", "com.corvane.connect-login");
  ASSERT_TRUE(first);
  ASSERT_TRUE(keychain->setItem("com.corvane.connect-login", cv::Value::Dict({{"token", "t2"}})));
  cv::Data secret;
  auto second =
      keychain->keychain()->findGenericPassword("com.corvane.connect-login", "com.corvane.connect-login", &secret);
  ASSERT_TRUE(second);
  // Deleted and created anew, not changed in place.
  EXPECT_NE(second->identifier, first->identifier);
  HVError error;
  // The first item's reference no longer resolves, so the old item was really removed.
  EXPECT_FALSE(keychain->keychain()->deleteItem(*first, &error));
  EXPECT_EQ(error.code(), sec::errSecInvalidItemRef);
  EXPECT_EQ(second->attributes, (sec::GenericPasswordAttributes{"com.corvane.connect-login", "com.corvane.connect-login",
                                                                "com.corvane.connect-login"}));
  EXPECT_EQ(second->access, (sec::KeychainAccess{0, 0, sec::kSecUseOnlyUID, {}}));
  // The stored secret is compact JSON with no spaces.
  EXPECT_EQ(std::string(secret.begin(), secret.end()), "{\"token\":\"t2\"}");
}

TEST_F(HVKeychainTest, StoredDataThatIsNotAJSONObjectIsReportedByTheDecoder) {
  auto keychain = Open();
  ASSERT_TRUE(keychain);
  // Each text is written directly, bypassing setItem's checks, to reach getItem's decoding path.
  const std::string stored[] = {"not json", "42", ""};
  for (const std::string& text : stored) {
    // The result is ignored because the first pass has no item to delete.
    keychain->deleteItem("raw");
    ASSERT_TRUE(keychain->keychain()->addGenericPassword(
        {"raw", "raw", "raw"}, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, nullptr));
    HVError error;
    EXPECT_FALSE(keychain->getItem("raw", &error)) << text;
    // Unparseable text and the bare number end in the same decoder-domain code.
    EXPECT_TRUE(error.is(kHVCocoaErrorDomain, 3840)) << Describe(error);
  }
}

TEST_F(HVKeychainTest, ADamagedFileOpensAndFailsAtUnlockSoItCanBeDeleted) {
  ASSERT_TRUE(cv::fs::CreateDirectories(path().substr(0, path().find_last_of('/'))));
  ASSERT_TRUE(cv::fs::WriteFileAtomically(path(), std::string_view("torn half of a keychain"), 0600));
  auto keychain = Open();
  // Opening succeeds on the damaged file; the fault shows only at unlock, as
  // errSecInvalidKeychain.
  ASSERT_TRUE(keychain);
  HVError error;
  EXPECT_FALSE(keychain->getItem("item", &error));
  ExpectKeychainError(error, sec::errSecInvalidKeychain, "SecKeychainUnlock");
  // Deleting the damaged file lets the next open create a working keychain.
  ASSERT_TRUE(keychain->deleteWithError(&error)) << Describe(error);
  auto fresh = Open();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->setItem("item", kCredentials, &error)) << Describe(error);
}

TEST_F(HVKeychainTest, TheLegacyCopyLivesInTheSystemDefaultKeychain) {
  auto defaultPath = HVKeychain::defaultKeychainPath();
  ASSERT_TRUE(defaultPath);
  EXPECT_EQ(*defaultPath, root_("/Library/Keychains/System.keychain"));
  HVError error;
  // Writer and reader pass no password, so both rely on the system's own unlock.
  auto writer = HVKeychain::initWithKeychain(defaultPath, std::nullopt, &error);
  ASSERT_TRUE(writer) << Describe(error);
  ASSERT_TRUE(writer->setItem("com.corvane.connect-login", kCredentials, &error)) << Describe(error);
  auto reader = HVKeychain::initWithKeychain(defaultPath, std::nullopt, &error);
  ASSERT_TRUE(reader) << Describe(error);
  EXPECT_EQ(reader->getItem("com.corvane.connect-login", &error), kCredentials) << Describe(error);
}

}  // namespace
