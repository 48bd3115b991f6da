/*
 * Tests Extract end to end by writing real archives with Writer into a scratch folder, reopening
 * them and extracting. The checks cover the resulting tree, contents, modes, times, link targets
 * and, on failure, the error code and the entry named under the file-path key. A parameterized
 * suite prefixes each unsafe archive with a harmless file and checks that nothing is left
 * anywhere. The last test probes IsSafeLinkTarget directly.
 */
#include "platform/xar/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/xar/testing/test_pki.h"
#include "platform/xar/writer.h"

namespace cv::xar {
namespace {

using testing::ListTree;
using testing::ReadText;
using testing::ScratchFolder;

cv::Data Bytes(std::string_view text) { return cv::Data(text.begin(), text.end()); }

// Writes and reopens the archive. Failures are reported with EXPECT and give a null archive, which
// callers then stop on with ASSERT_TRUE.
std::unique_ptr<Archive> Build(const std::string& path, const std::vector<WriterEntry>& entries,
                               WriteOptions options = {}) {
  Writer writer(std::move(options));
  for (const WriterEntry& entry : entries) writer.add(entry);
  HVError error;
  EXPECT_TRUE(writer.write(path, &error)) << Describe(error);
  auto archive = Archive::Open(path, &error);
  EXPECT_TRUE(archive) << Describe(error);
  return archive;
}

WriterEntry FileEntry(std::string path, std::string text, uint32_t mode = 0644) {
  WriterEntry entry;
  entry.path = std::move(path);
  entry.contents = Bytes(text);
  entry.mode = mode;
  return entry;
}

WriterEntry TypedEntry(std::string path, FileType type, std::string link = {}) {
  WriterEntry entry;
  entry.path = std::move(path);
  entry.type = type;
  entry.linkTarget = std::move(link);
  return entry;
}

// The cases whose paths are absolute, contain "." or "..", duplicate another or lie beneath a file
// or link set rawName on their entry.
WriterEntry RawEntry(WriterEntry entry) {
  entry.rawName = true;
  return entry;
}

// lstat reports a link itself, so S_ISLNK can be checked on it.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode;
}

TEST(ExtractTest, RecreatesFilesFoldersLinksAndModes) {
  ScratchFolder scratch;
  // 300000 bytes, so the contents go through the writer and reader as more than a tiny file.
  WriterEntry tool = FileEntry("Module.app/Contents/MacOS/tool", std::string(300000, 't'), 0755);
  tool.uid = 4321;
  tool.gid = 8765;
  tool.user = "no-such-user-here";
  tool.group = "no-such-group-here";
  tool.modificationTime = cv::Date{1500000000};
  WriterEntry locked = TypedEntry("Module.app/Locked", FileType::Directory);
  // A read-only folder that must still receive "inside"; this works only because folder modes are
  // applied last.
  locked.mode = 0555;
  auto archive = Build(scratch / "a.xar", {
                                              tool,
                                              locked,
                                              FileEntry("Module.app/Locked/inside", "in a read-only folder", 0600),
                                              TypedEntry("com.corvane.module", FileType::Symlink,
                                                         "Module.app/Contents/MacOS/tool"),
                                              TypedEntry("Module.app/Contents/up", FileType::Symlink, "../Locked"),
                                          });
  ASSERT_TRUE(archive);
  // "out" does not exist yet, so the destination is created together with its intermediate folder.
  std::string out = scratch / "out/nested";
  HVError error;
  ASSERT_TRUE(Extract(*archive, out, &error)) << Describe(error);

  EXPECT_EQ(ListTree(out), (std::vector<std::string>{"Module.app", "Module.app/Contents", "Module.app/Contents/MacOS",
                                                     "Module.app/Contents/MacOS/tool", "Module.app/Contents/up",
                                                     "Module.app/Locked", "Module.app/Locked/inside",
                                                     "com.corvane.module"}));
  EXPECT_EQ(ReadText(out + "/Module.app/Contents/MacOS/tool"), std::string(300000, 't'));
  EXPECT_EQ(ModeOf(out + "/Module.app/Contents/MacOS/tool") & 07777, 0755u);
  EXPECT_EQ(ModeOf(out + "/Module.app/Locked") & 07777, 0555u);
  EXPECT_EQ(ModeOf(out + "/Module.app/Locked/inside") & 07777, 0600u);
  // "Contents" is never listed, so it gets the default folderMode of 0755.
  EXPECT_EQ(ModeOf(out + "/Module.app/Contents") & 07777, 0755u);  // implied folder
  EXPECT_TRUE(S_ISLNK(ModeOf(out + "/com.corvane.module")));
  EXPECT_EQ(std::filesystem::read_symlink(out + "/com.corvane.module"), "Module.app/Contents/MacOS/tool");
  EXPECT_EQ(ReadText(out + "/com.corvane.module"), std::string(300000, 't'));
  EXPECT_EQ(ReadText(out + "/Module.app/Contents/up/inside"), "in a read-only folder");
  struct stat info {};
  ASSERT_EQ(::stat((out + "/Module.app/Contents/MacOS/tool").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1500000000);
  // Owners are applied by default only as root; the unknown names fall back to the numeric ids.
  if (::geteuid() == 0) {
    // Names unknown here: the numeric ids apply.
    EXPECT_EQ(info.st_uid, 4321u);
    EXPECT_EQ(info.st_gid, 8765u);
  }
}

TEST(ExtractTest, ABadChecksumNamesItsFileAndNothingIsExtracted) {
  ScratchFolder scratch;
  WriterEntry bad = FileEntry("payload/second", "tampered");
  bad.faults.badExtractedChecksum = true;
  auto archive = Build(scratch / "a.xar", {FileEntry("payload/first", "fine"), bad, FileEntry("third", "fine")});
  ASSERT_TRUE(archive);
  // Without the verifying pass the first file is written before the bad one is met, and removed.
  for (bool verifyBeforeWriting : {true, false}) {
    SCOPED_TRACE(verifyBeforeWriting);
    HVError error;
    EXPECT_FALSE(Extract(*archive, scratch / "out", &error, {.verifyBeforeWriting = verifyBeforeWriting}));
    EXPECT_EQ(error.code(), EBADMSG);
    EXPECT_EQ(error.userInfo().at(std::string(kHVFilePathErrorKey)).stringValue(), "payload/second");
    EXPECT_NE(error.localizedDescription().find("payload/second"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(scratch / "out"));
  }
}

struct UnsafeCase {
  std::string name;
  std::vector<WriterEntry> entries;
  // code is the errno the refusal must carry.
  std::string offender;  // NSFilePath of the refusal
  int code;
};

class UnsafeInputTest : public ::testing::TestWithParam<UnsafeCase> {};

// Each unsafe archive is refused as a whole: the destination stays empty and nothing appears beside it.
TEST_P(UnsafeInputTest, IsRefusedWithNothingWritten) {
  ScratchFolder scratch;
  std::filesystem::create_directories(scratch / "jail/dest");
  // "harmless" comes first, so a refusal that happened during writing would leave it behind unless
  // rollBack removes it.
  std::vector<WriterEntry> entries = {FileEntry("harmless", "written first in TOC order")};
  entries.insert(entries.end(), GetParam().entries.begin(), GetParam().entries.end());
  auto archive = Build(scratch / "a.xar", entries);
  ASSERT_TRUE(archive);
  HVError error;
  std::vector<ErrorEvent> events;
  archive->setErrorHandler([&events](const ErrorEvent& event) { events.push_back(event); });
  // "jail/dest" existed before, so it must survive the failure empty, with nothing beside it in
  // "jail".
  EXPECT_FALSE(Extract(*archive, scratch / "jail/dest", &error));
  EXPECT_EQ(error.code(), GetParam().code) << Describe(error);
  EXPECT_EQ(error.userInfo().at(std::string(kHVFilePathErrorKey)).stringValue(), GetParam().offender);
  EXPECT_EQ(ListTree(scratch / "jail"), std::vector<std::string>{"dest"});
  EXPECT_EQ(ListTree(scratch.path()), (std::vector<std::string>{"a.xar", "jail", "jail/dest"}));
  // The archive's error handler must also have been told about the offending entry, as its last
  // event.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().filePath, GetParam().offender);
}

WriterEntry Sized(WriterEntry entry, uint64_t declared) {
  // The writer declares a size smaller than the contents, which the reader must reject.
  entry.faults.declaredSize = declared;
  return entry;
}

// "a/../b" stays inside yet is still refused, and "d/./x" collides with "d/x" by key. "b/../.."
// from "a/c" is refused because ".." follows a named part. The bomb declares 1024 bytes but holds
// 1 MiB, so it must fail with EFBIG.
INSTANTIATE_TEST_SUITE_P(
    Refusals, UnsafeInputTest,
    ::testing::Values(
        UnsafeCase{"DotDot", {RawEntry(FileEntry("../escaped", "x"))}, "../escaped", EPERM},
        UnsafeCase{"DotDotInside", {RawEntry(FileEntry("a/../../escaped", "x"))}, "a/../../escaped", EPERM},
        UnsafeCase{"DotDotHarmlessLooking", {RawEntry(FileEntry("a/../b", "x"))}, "a/../b", EPERM},
        UnsafeCase{"Absolute", {RawEntry(FileEntry("/tmp/corvane-escaped", "x"))}, "/tmp/corvane-escaped", EPERM},
        UnsafeCase{"FileBeneathALink",
                   {TypedEntry("link", FileType::Symlink, "."), RawEntry(FileEntry("link/x", "x"))},
                   "link/x",
                   EPERM},
        UnsafeCase{"FileBeneathALinkListedLater",
                   {RawEntry(FileEntry("later/x", "x")), TypedEntry("later", FileType::Symlink, ".")},
                   "later/x",
                   EPERM},
        UnsafeCase{"LinkOutside", {TypedEntry("d/up", FileType::Symlink, "../..")}, "d/up", EPERM},
        UnsafeCase{"LinkAbsolute", {TypedEntry("passwd", FileType::Symlink, "/etc/passwd")}, "passwd", EPERM},
        UnsafeCase{"LinkThroughALink",
                   {TypedEntry("a/b", FileType::Symlink, ".."), TypedEntry("a/c", FileType::Symlink, "b/../..")},
                   "a/c",
                   EPERM},
        UnsafeCase{"LinkEmpty", {TypedEntry("empty", FileType::Symlink, "")}, "empty", EPERM},
        UnsafeCase{"HardLink",
                   {FileEntry("original", "x"), TypedEntry("copy", FileType::Hardlink, "original")},
                   "copy",
                   EPERM},
        UnsafeCase{"CharacterDevice", {TypedEntry("null", FileType::CharacterDevice)}, "null", EPERM},
        UnsafeCase{"BlockDevice", {TypedEntry("sda", FileType::BlockDevice)}, "sda", EPERM},
        UnsafeCase{"Fifo", {TypedEntry("pipe", FileType::Fifo)}, "pipe", EPERM},
        UnsafeCase{"Socket", {TypedEntry("socket", FileType::Socket)}, "socket", EPERM},
        UnsafeCase{"Duplicate",
                   {RawEntry(FileEntry("twice", "one")), RawEntry(FileEntry("twice", "two"))},
                   "twice",
                   EEXIST},
        UnsafeCase{"DuplicateSpelledDifferently",
                   {FileEntry("d/x", "one"), RawEntry(FileEntry("d/./x", "two"))},
                   "d/./x",
                   EEXIST},
        UnsafeCase{"FileBeneathAFile", {FileEntry("plain", "x"), RawEntry(FileEntry("plain/x", "x"))}, "plain/x", ENOTDIR},
        UnsafeCase{"InflatesBeyondItsSize",
                   {Sized(FileEntry("bomb", std::string(1 << 20, 0)), 1024)},
                   "bomb",
                   EFBIG}),
    [](const auto& info) { return info.param.name; });

TEST(ExtractTest, TheTotalSizeIsBounded) {
  ScratchFolder scratch;
  // The two files total 1200 bytes.
  auto archive = Build(scratch / "a.xar", {FileEntry("one", std::string(600, 'a')), FileEntry("two", std::string(600, 'b'))});
  ASSERT_TRUE(archive);
  ExtractOptions options;
  // 600 fits, then "two" has 400 left and fails, and the destination made for it is removed.
  options.maxTotalSize = 1000;
  HVError error;
  EXPECT_FALSE(Extract(*archive, scratch / "out", &error, options));
  EXPECT_EQ(error.code(), EFBIG);
  EXPECT_EQ(error.userInfo().at(std::string(kHVFilePathErrorKey)).stringValue(), "two");
  EXPECT_FALSE(std::filesystem::exists(scratch / "out"));
  // A bound equal to the total passes, so the limit is inclusive.
  options.maxTotalSize = 1200;
  EXPECT_TRUE(Extract(*archive, scratch / "out", &error, options)) << Describe(error);
  // Two entries over a limit of one fail in plan with EFBIG; "out2" is used because "out" now
  // exists.
  options.maxEntries = 1;
  EXPECT_FALSE(Extract(*archive, scratch / "out2", &error, options));
  EXPECT_EQ(error.code(), EFBIG);
}

// A link already in the destination is never followed, and a failure late in the write removes
// what the extraction made while leaving what was there before.
TEST(ExtractTest, ExistingItemsAreNeitherFollowedNorOverwritten) {
  ScratchFolder scratch;
  std::filesystem::create_directories(scratch / "outside");
  std::filesystem::create_directories(scratch / "dest");
  std::filesystem::create_directory_symlink(scratch / "outside", scratch / "dest/sub");
  // "first/file" is made before "sub/planted" meets the planted link, so rollBack must remove
  // "first" while the link's target stays empty.
  auto archive = Build(scratch / "a.xar", {FileEntry("first/file", "x"), RawEntry(FileEntry("sub/planted", "x"))});
  ASSERT_TRUE(archive);
  HVError error;
  EXPECT_FALSE(Extract(*archive, scratch / "dest", &error));
  EXPECT_TRUE(error.code() == ELOOP || error.code() == ENOTDIR) << Describe(error);
  EXPECT_EQ(error.userInfo().at(std::string(kHVFilePathErrorKey)).stringValue(), "sub/planted");
  EXPECT_TRUE(ListTree(scratch / "outside").empty());
  EXPECT_EQ(ListTree(scratch / "dest"), std::vector<std::string>{"sub"});

  std::filesystem::create_directories(scratch / "dest2/keep");
  testing::WriteText(scratch / "dest2/keep/existing", "before");
  // "keep" exists as a real folder and is accepted, but "keep/existing" hits O_EXCL with EEXIST.
  auto second = Build(scratch / "b.xar", {FileEntry("new/one", "x"), TypedEntry("keep", FileType::Directory),
                                          FileEntry("keep/existing", "after")});
  ASSERT_TRUE(second);
  EXPECT_FALSE(Extract(*second, scratch / "dest2", &error));
  EXPECT_EQ(error.code(), EEXIST);
  // "new" and "new/one" are rolled back; the folder and file that were there before are untouched.
  EXPECT_EQ(ListTree(scratch / "dest2"), (std::vector<std::string>{"keep", "keep/existing"}));
  EXPECT_EQ(ReadText(scratch / "dest2/keep/existing"), "before");
}

TEST(ExtractTest, LinkTargetRule) {
  // A link with no folder above it may point down anywhere but never up.
  EXPECT_TRUE(IsSafeLinkTarget("top", "Module.app/Contents/MacOS/tool"));
  EXPECT_TRUE(IsSafeLinkTarget("a/b/link", "../../x/./y"));
  EXPECT_TRUE(IsSafeLinkTarget("a/link", "./b"));
  EXPECT_FALSE(IsSafeLinkTarget("a/b/link", "../../../x"));
  EXPECT_FALSE(IsSafeLinkTarget("a/link", "b/../.."));
  EXPECT_FALSE(IsSafeLinkTarget("a/link", "b/../c"));
  EXPECT_FALSE(IsSafeLinkTarget("link", "/etc"));
  EXPECT_FALSE(IsSafeLinkTarget("link", ""));
}

}  // namespace
}  // namespace cv::xar
