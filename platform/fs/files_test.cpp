/*
 * Runs the file helpers inside a fresh mkdtemp folder for each test, removed again in TearDown.
 * The tests check contents and exact permission bits after each write. They check that failed or
 * replaced writes leave no temporary and no trace in earlier descriptors, and that links and
 * folders are never written through. Reads must stop at their limit and not block on FIFOs, and
 * folders must be created and removed as expected.
 */
#include "platform/fs/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace cv::fs {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX suffix in place, so the name must be a writable array.
    char name[] = "/tmp/corvane-files-test.XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  static mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
    // type, so a file written 0600 compares equal to 0600u.
    return info.st_mode & 07777;
  }

  static std::span<const uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
  }

  // Sorted entry names of the test folder, compared with the expected list to show that no hidden
  // temporary remains.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesContentAndSetsMode) {
  const std::string file = path("state.plist");
  ASSERT_TRUE(WriteFileAtomically(file, std::string_view("first"), 0600));
  EXPECT_EQ(ReadTextFile(file), "first");
  EXPECT_EQ(ModeOf(file), 0600u);

  // Under umask 022 the requested 0666 loses the group and other write bits, giving 0644.
  mode_t old = ::umask(022);
  ASSERT_TRUE(WriteFileAtomically(file, std::string_view("second, longer"), 0666));
  ::umask(old);
  EXPECT_EQ(ReadTextFile(file), "second, longer");
  EXPECT_EQ(ModeOf(file), 0644u);  // the umask applies to atomic writes
  EXPECT_EQ(Listing(), std::vector<std::string>{"state.plist"});  // no temporary left behind
}

TEST_F(FilesTest, AtomicWriteFailureKeepsTheOldContent) {
  const std::string file = path("keep.plist");
  ASSERT_TRUE(WriteFileAtomically(file, std::string_view("old content"), 0644));

  // A child whose file-size limit makes the write fail half way (as a full disk would).
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child performs the write and reports through its exit status, so its lowered file-size
  // limit never touches the test process. Ignoring SIGXFSZ turns exceeding the limit into a write
  // error, EFBIG, instead of killing the child.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // An 8-byte limit lets the first bytes of the 4096 through and fails the rest, so WriteAll
    // sees a partial write followed by EFBIG.
    struct rlimit limit {8, 8};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    HVError error;
    const std::string big(4096, 'x');
    const bool ok = WriteFileAtomically(file, std::string_view(big), 0644, &error);
    ::_exit(!ok && error.is(kHVPOSIXErrorDomain, EFBIG) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail with EFBIG";
  // The old content and the bare listing show that the rename never happened and that the
  // temporary was unlinked.
  EXPECT_EQ(ReadTextFile(file), "old content");
  EXPECT_EQ(Listing(), std::vector<std::string>{"keep.plist"});
}

TEST_F(FilesTest, AtomicWriteErrorsNameThePath) {
  HVError error;
  // mkstemp fails because the parent is missing, and the error names the requested path, not the
  // temporary.
  EXPECT_FALSE(WriteFileAtomically(path("missing/dir/file"), std::string_view("x"), 0644, &error));
  EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, ENOENT));
  EXPECT_EQ(error.userInfo().at(std::string(kHVFilePathErrorKey)), Value(path("missing/dir/file")));

  ASSERT_TRUE(CreateDirectories(path("folder")));
  // Renaming a file over a folder fails with EISDIR; the listing shows the temporary was removed.
  EXPECT_FALSE(WriteFileAtomically(path("folder"), std::string_view("x"), 0644, &error));
  EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, EISDIR));
  EXPECT_TRUE(IsDirectory(path("folder")));
  EXPECT_EQ(Listing(), std::vector<std::string>{"folder"});
}

TEST_F(FilesTest, CreateWithPermissionsSetsTheExactMode) {
  const std::string file = path("secret");
  mode_t old = ::umask(077);
  ASSERT_TRUE(CreateFileWithPermissions(file, 0644));  // the umask does not narrow it
  ::umask(old);
  EXPECT_EQ(ModeOf(file), 0644u);
  ASSERT_TRUE(WriteFileInPlace(file, Bytes("payload")));
  EXPECT_EQ(ReadTextFile(file), "payload");
  EXPECT_EQ(ModeOf(file), 0644u);
}

TEST_F(FilesTest, CreateWithPermissionsReplacesAnExistingLooserFile) {
  const std::string file = path("token");
  ASSERT_TRUE(WriteFileAtomically(file, std::string_view("old secret"), 0666));
  // Adds setuid and full access, so the test shows that none of these bits carry over to the
  // replacement.
  ASSERT_EQ(::chmod(file.c_str(), 04777), 0);
  // Someone opened the file while it was world-readable.
  int early = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(early, 0);

  // The old file is unlinked and a new empty one is created with exactly 0600, so the next read
  // returns "".
  ASSERT_TRUE(CreateFileWithPermissions(file, 0600));
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ReadTextFile(file), "");
  ASSERT_TRUE(WriteFileInPlace(file, Bytes("new secret")));
  EXPECT_EQ(ReadTextFile(file), "new secret");

  // The descriptor opened earlier still sees the old file, never the new content.
  char buffer[64] = {};
  // early still refers to the unlinked inode, which holds the 10 bytes of "old secret".
  EXPECT_EQ(::pread(early, buffer, sizeof buffer - 1, 0), 10);
  EXPECT_STREQ(buffer, "old secret");
  ::close(early);
}

TEST_F(FilesTest, CreateWithPermissionsDoesNotFollowLinks) {
  const std::string target = path("target");
  ASSERT_TRUE(WriteFileAtomically(target, std::string_view("target content"), 0644));
  const std::string link = path("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  // The link itself is replaced by a plain file; the target keeps its content and mode.
  ASSERT_TRUE(CreateFileWithPermissions(link, 0600));
  ASSERT_TRUE(WriteFileInPlace(link, Bytes("written")));
  EXPECT_EQ(ReadTextFile(target), "target content");
  EXPECT_EQ(ModeOf(target), 0644u);
  EXPECT_EQ(ReadTextFile(link), "written");
  EXPECT_EQ(ModeOf(link), 0600u);  // a plain file now

  HVError error;
  ASSERT_TRUE(CreateDirectories(path("folder")));
  EXPECT_FALSE(CreateFileWithPermissions(path("folder"), 0600, &error));
  EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, EISDIR));
  EXPECT_TRUE(IsDirectory(path("folder")));

  // Writing in place needs an existing file and refuses a link.
  EXPECT_FALSE(WriteFileInPlace(path("absent"), Bytes("x"), &error));
  EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, ENOENT));
  ASSERT_EQ(::symlink(target.c_str(), path("link2").c_str()), 0);
  EXPECT_FALSE(WriteFileInPlace(path("link2"), Bytes("x"), &error));
  // O_NOFOLLOW makes opening a symbolic link fail with ELOOP, and the target stays untouched.
  EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, ELOOP));
  EXPECT_EQ(ReadTextFile(target), "target content");
}

TEST_F(FilesTest, ReadHonoursItsLimit) {
  const std::string file = path("data");
  const std::string content(70000, 'z');  // larger than one read buffer
  ASSERT_TRUE(WriteFileAtomically(file, std::string_view(content), 0644));

  // A limit equal to the size accepts all 70000 bytes across two reads; one byte less fails with
  // EFBIG.
  EXPECT_EQ(ReadFile(file, nullptr, content.size())->size(), content.size());
  HVError error;
  EXPECT_FALSE(ReadFile(file, &error, content.size() - 1));
  EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, EFBIG));
  EXPECT_FALSE(ReadTextFile(file, &error, 10));

  ASSERT_TRUE(WriteFileAtomically(path("empty"), std::string_view(""), 0644));
  // Limit 0 still reads an empty file, because the limit is checked only when bytes arrive.
  EXPECT_EQ(ReadFile(path("empty"), nullptr, 0)->size(), 0u);
  // Files without a size of their own (procfs) are read to their end.
  EXPECT_FALSE(ReadTextFile("/proc/self/status")->empty());
}

TEST_F(FilesTest, ReadRefusesWhatIsNotAFileWithoutBlocking) {
  HVError error;
  EXPECT_FALSE(ReadFile(path("absent"), &error));
  EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, ENOENT));
  EXPECT_FALSE(ReadFile(dir_, &error));
  EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, EISDIR));

  // A FIFO where a file was expected must not hang the reader (no writer ever comes).
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  // The non-blocking open returns at once and the type check refuses the FIFO with EINVAL; a
  // blocking open would wait forever for a writer.
  EXPECT_FALSE(ReadFile(path("fifo"), &error));
  EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, EINVAL));
}

TEST_F(FilesTest, DirectoriesAndRemoval) {
  const std::string deep = path("a/b/c");
  ASSERT_TRUE(CreateDirectories(deep, 0700));
  EXPECT_TRUE(IsDirectory(deep));
  // mkdir applies the umask, so only the owner bits are compared.
  EXPECT_EQ(ModeOf(deep) & 0700, 0700u);
  EXPECT_TRUE(CreateDirectories(deep));        // already there
  EXPECT_TRUE(CreateDirectories(deep + "/"));  // trailing slash
  ASSERT_TRUE(WriteFileAtomically(path("a/file"), std::string_view("x"), 0644));
  HVError error;
  // mkdir below a file fails with ENOTDIR; for "a/file" itself mkdir only gives EEXIST, and the
  // final IsDirectory check reports ENOTDIR.
  EXPECT_FALSE(CreateDirectories(path("a/file/sub"), 0755, &error));
  EXPECT_FALSE(CreateDirectories(path("a/file"), 0755, &error));
  EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, ENOTDIR));
  EXPECT_FALSE(CreateDirectories("", 0755, &error));

  EXPECT_TRUE(Exists(path("a/file")));
  EXPECT_FALSE(IsDirectory(path("a/file")));
  // rmdir fails on the non-empty folder, so RemoveItem reports an error.
  EXPECT_FALSE(RemoveItem(path("a"), &error));  // not empty
  EXPECT_TRUE(RemoveItem(path("a/file")));
  EXPECT_TRUE(RemoveItem(deep));
  EXPECT_FALSE(Exists(deep));
  EXPECT_FALSE(RemoveItem(path("absent"), &error));
  EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, ENOENT));

  ASSERT_EQ(::symlink("/nonexistent", path("dangling").c_str()), 0);
  // Exists uses lstat, so the link counts though its target is absent.
  EXPECT_TRUE(Exists(path("dangling")));  // the link itself exists
  EXPECT_TRUE(RemoveTree(path("a")));
  // remove_all on a missing path removes nothing and reports no error.
  EXPECT_TRUE(RemoveTree(path("a")));  // missing is fine
  EXPECT_FALSE(Exists(path("a")));
}

}  // namespace
}  // namespace cv::fs
