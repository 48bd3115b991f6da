// What a keychain file that was damaged or crafted does to the reader: an error, never a crash,
// never an unbounded allocation, never data that was not written by the key's holder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "platform/fs/files.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/keychain_file.h"
#include "platform/testing/temporary_root.h"

namespace cv::security {
namespace {

namespace kf = keychain_file;

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

class KeychainFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HVError error;
    auto keychain = Keychain::Create(path_, "pw", false, nullptr, &error, KeyDerivation::Scrypt(10, 8, 1));
    ASSERT_TRUE(keychain) << Describe(error);
    ASSERT_TRUE(keychain->addGenericPassword({"l", "s", "a"}, Bytes("secret"), nullptr, &error)) << Describe(error);
    original_ = fs::ReadFile(path_).value_or(Data());
    ASSERT_GT(original_.size(), kf::kHeaderSize + kf::kTagSize);
  }

  // A plain rewrite: hundreds of these must not each wait for the disk.
  void Write(const Data& bytes) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(fd);
  }

  // The status with which a fresh reference fails to unlock, or 0 when it unlocks.
  OSStatus UnlockStatus() {
    HVError error;
    if (Keychain::Open(path_)->unlock(Bytes("pw"), &error)) return errSecSuccess;
    return OSStatus(error.code());
  }

  cv::testing::TemporaryRoot root_{"corvane-keychain-test"};
  const std::string path_ = root_("/test.keychain");
  Data original_;
};

TEST_F(KeychainFileTest, ChangingAnyByteFailsAuthentication) {
  // An unlocked reference must not accept a changed file either.
  auto unlocked = Keychain::Open(path_);
  ASSERT_TRUE(unlocked->unlock(Bytes("pw")));
  for (size_t offset = 0; offset < original_.size(); ++offset) {
    Write(original_);
    ASSERT_TRUE(unlocked->unlock(Bytes("pw")));
    Data changed = original_;
    changed[offset] ^= 0x01;
    Write(changed);
    const OSStatus status = UnlockStatus();
    SCOPED_TRACE(offset);
    if (offset >= 56 && offset < 72) {
      EXPECT_EQ(status, errSecAuthFailed);  // the password check
    } else if (offset >= 72) {
      EXPECT_EQ(status, errSecInvalidKeychain);  // nonce, length, ciphertext, tag
    } else if (offset == 8 || offset == 9) {
      EXPECT_EQ(status, errSecWrongSecVersion);
    } else {
      // Magic and key derivation: not a keychain, or another key.
      EXPECT_TRUE(status == errSecInvalidKeychain || status == errSecAuthFailed) << status;
    }
    EXPECT_FALSE(unlocked->findGenericPassword("s", "a"));
  }
  Write(original_);
  EXPECT_EQ(UnlockStatus(), errSecSuccess);
}

TEST_F(KeychainFileTest, TruncatedOversizedAndForeignFilesAreNotKeychains) {
  Data garbage(1000);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 7919 + 13);
  Data huge = original_;
  huge.resize(kf::kMaxFileSize + 1);
  struct Case {
    const char* name;
    Data bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"magic only", Data(original_.begin(), original_.begin() + 8)},
      {"header only", Data(original_.begin(), original_.begin() + kf::kHeaderSize)},
      {"one byte short", Data(original_.begin(), original_.end() - 1)},
      {"one byte more", [&] { Data longer = original_; longer.push_back(0); return longer; }()},
      {"garbage", garbage},
      {"over the size limit", huge},
  };
  for (const Case& c : cases) {
    Write(c.bytes);
    EXPECT_EQ(UnlockStatus(), errSecInvalidKeychain) << c.name;
    // The file is there: its status is readable, so the owner can go on and delete it.
    EXPECT_TRUE(Keychain::Open(path_)->status()) << c.name;
  }
  ASSERT_TRUE(Keychain::Open(path_)->deleteKeychain());
}

TEST_F(KeychainFileTest, KeyDerivationParametersOutOfBoundsAreRefusedBeforeDeriving) {
  struct Case {
    const char* name;
    size_t offset;
    uint32_t value;
  };
  // 2^30 blocks of 128 * r bytes would be terabytes; r and p multiply the work.
  const Case cases[] = {
      {"cost 2^30", 12, 30}, {"cost 2^9", 12, 9},       {"r 0", 16, 0},
      {"r 4096", 16, 4096},  {"p 1000000", 20, 1000000}, {"2^20 with r 8 is 1 GiB", 12, 20},
  };
  for (const Case& c : cases) {
    Data crafted = original_;
    for (int i = 0; i < 4; ++i) crafted[c.offset + i] = uint8_t(c.value >> (24 - 8 * i));
    Write(crafted);
    EXPECT_EQ(UnlockStatus(), errSecInvalidKeychain) << c.name;
  }
  Data pbkdf2 = original_;
  pbkdf2[10] = 2;  // PBKDF2 with r and p set is not a valid header
  Write(pbkdf2);
  EXPECT_EQ(UnlockStatus(), errSecInvalidKeychain);
}

TEST_F(KeychainFileTest, AFolderOrAnUnreadableThingAtThePathIsNoKeychain) {
  ASSERT_TRUE(fs::RemoveItem(path_));
  ASSERT_TRUE(fs::CreateDirectories(path_));
  HVError error;
  EXPECT_FALSE(Keychain::Open(path_)->status(&error));
  EXPECT_EQ(error.code(), errSecInvalidKeychain);
  EXPECT_EQ(UnlockStatus(), errSecInvalidKeychain);
  ASSERT_TRUE(fs::RemoveItem(path_));
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  EXPECT_EQ(UnlockStatus(), errSecInvalidKeychain);  // and it does not hang
}

}  // namespace
}  // namespace cv::security
