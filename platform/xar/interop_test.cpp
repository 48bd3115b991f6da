// Interoperation with libarchive's bsdtar, the other XAR implementation on this system.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/xar/archive.h"
#include "platform/xar/extract.h"
#include "platform/xar/testing/test_pki.h"
#include "platform/xar/writer.h"

namespace cv::xar {
namespace {

using testing::ListTree;
using testing::ReadText;
using testing::ScratchFolder;
using testing::WriteText;

// Returns the first executable bsdtar among fixed locations, or an empty string. Each test treats
// the empty string as a reason to skip rather than fail.
std::string Bsdtar() {
  for (const char* candidate : {"/usr/bin/bsdtar", "/bin/bsdtar", "/usr/local/bin/bsdtar"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "";
}

// Runs a command line; its standard output, or nullopt when it fails.
std::optional<std::string> RunCommand(const std::string& command) {
  // Standard error is merged into the pipe so that a failing command's message appears in the
  // recorded failure. A nonzero exit status both adds a test failure and returns nullopt, so a
  // caller's ASSERT_TRUE also stops the test.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  int status = ::pclose(pipe);
  if (status != 0) {
    ADD_FAILURE() << command << " failed: " << out;
    return std::nullopt;
  }
  return out;
}

// Single quotes keep spaces in scratch paths from splitting shell arguments.
std::string Quote(const std::string& text) { return "'" + text + "'"; }

// Holds a large executable, a small file, an empty file with mode 0600, an empty directory and a
// relative top-level symlink. Both directions of the round trip therefore cover each entry kind
// and several modes.
void MakeSourceTree(const std::string& root) {
  std::filesystem::create_directories(root + "/Module.app/Contents/MacOS");
  std::filesystem::create_directories(root + "/Module.app/Contents/Resources/empty");
  WriteText(root + "/Module.app/Contents/MacOS/module", std::string(100000, 'm') + "tail", 0755);
  WriteText(root + "/Module.app/Contents/Info.plist", "<plist version=\"1.0\"/>", 0644);
  WriteText(root + "/Module.app/Contents/Resources/zero", "", 0600);
  std::filesystem::create_symlink("Module.app/Contents/MacOS/module", root + "/com.corvane.module");
}

// Compares the listings first, then each expected entry's lstat mode, so symlinks are compared as
// links rather than through their targets. Regular files are compared by content and symlinks by
// target text. A failing ASSERT here returns only from this helper.
void ExpectSameTree(const std::string& expected, const std::string& actual) {
  EXPECT_EQ(ListTree(expected), ListTree(actual));
  for (const std::string& path : ListTree(expected)) {
    struct stat a {}, b {};
    ASSERT_EQ(::lstat((expected + "/" + path).c_str(), &a), 0);
    ASSERT_EQ(::lstat((actual + "/" + path).c_str(), &b), 0) << path;
    EXPECT_EQ(a.st_mode, b.st_mode) << path;
    if (S_ISREG(a.st_mode)) {
      EXPECT_EQ(ReadText(expected + "/" + path), ReadText(actual + "/" + path)) << path;
    }
    if (S_ISLNK(a.st_mode)) {
      EXPECT_EQ(std::filesystem::read_symlink(expected + "/" + path), std::filesystem::read_symlink(actual + "/" + path));
    }
  }
}

struct BsdtarCase {
  std::string tocChecksum;
  std::string checksum;
  std::string compression;
};

class BsdtarArchiveTest : public ::testing::TestWithParam<BsdtarCase> {};

TEST_P(BsdtarArchiveTest, IsReadVerifiedAndExtracted) {
  std::string bsdtar = Bsdtar();
  if (bsdtar.empty()) GTEST_SKIP() << "bsdtar is not installed";
  ScratchFolder scratch;
  MakeSourceTree(scratch / "src");
  std::string archivePath = scratch / "bsdtar.xar";
  // Builds the archive with this case's TOC checksum, per-file checksum and compression. It runs
  // from inside src so that member names are relative.
  ASSERT_TRUE(RunCommand(bsdtar + " --format xar --options xar:toc-checksum=" + GetParam().tocChecksum +
                  ",xar:checksum=" + GetParam().checksum +
                  ",xar:compression=" + GetParam().compression + " -cf " + Quote(archivePath) + " -C " +
                  Quote(scratch / "src") + " Module.app com.corvane.module"));
  HVError error;
  auto archive = Archive::Open(archivePath, &error);
  ASSERT_TRUE(archive) << Describe(error);
  // A TOC checksum of "none" must map to the empty style that code 0 reports.
  EXPECT_EQ(archive->headerChecksumStyle(), GetParam().tocChecksum == "none" ? "" : GetParam().tocChecksum);
  EXPECT_TRUE(archive->creationTime().has_value());
  EXPECT_TRUE(archive->verifyAll(&error)) << Describe(error);
  bool sawChecksum = false;
  // Only the large executable is inspected. Its extracted-data checksum style must name the
  // requested algorithm, and it must be absent when the case asks for none.
  for (const File& file : archive->files()) {
    if (file.path() != "Module.app/Contents/MacOS/module") continue;
    EXPECT_EQ(file.mode(), 0755u);
    auto style = file.attribute("data/extracted-checksum", "style");
    sawChecksum = style.has_value();
    if (style) {
      EXPECT_EQ(*style, GetParam().checksum);
    }
  }
  EXPECT_EQ(sawChecksum, GetParam().checksum != "none");
  ASSERT_TRUE(Extract(*archive, scratch / "out", &error)) << Describe(error);
  ExpectSameTree(scratch / "src", scratch / "out");
}

// The generator joins the three options with underscores, as in sha1_md5_none, which gives each
// case a distinct name.
INSTANTIATE_TEST_SUITE_P(Options, BsdtarArchiveTest,
                         ::testing::Values(BsdtarCase{"sha1", "sha1", "gzip"}, BsdtarCase{"sha1", "sha1", "none"},
                                           BsdtarCase{"md5", "md5", "gzip"}, BsdtarCase{"sha1", "md5", "none"},
                                           BsdtarCase{"sha1", "sha1", "bzip2"}, BsdtarCase{"md5", "sha1", "xz"},
                                           BsdtarCase{"none", "none", "gzip"}),
                         [](const auto& info) {
                           return info.param.tocChecksum + "_" + info.param.checksum + "_" + info.param.compression;
                         });

// One inode is archived under two names. The first entry must read as a hard link and one entry
// must be marked as the original. Verification still passes, but Extract refuses with EPERM and
// creates no output folder.
TEST(BsdtarInteropTest, HardLinksVerifyButAreNotExtracted) {
  std::string bsdtar = Bsdtar();
  if (bsdtar.empty()) GTEST_SKIP() << "bsdtar is not installed";
  ScratchFolder scratch;
  std::filesystem::create_directories(scratch / "src");
  WriteText(scratch / "src/a", "linked");
  std::filesystem::create_hard_link(scratch / "src/a", scratch / "src/b");
  ASSERT_TRUE(RunCommand(bsdtar + " --format xar -cf " + Quote(scratch / "h.xar") + " -C " + Quote(scratch / "src") + " a b"));
  HVError error;
  auto archive = Archive::Open(scratch / "h.xar", &error);
  ASSERT_TRUE(archive) << Describe(error);
  EXPECT_TRUE(archive->verifyAll(&error)) << Describe(error);
  ASSERT_EQ(archive->files().size(), 2u);
  EXPECT_EQ(archive->files()[0].type(), FileType::Hardlink);
  EXPECT_TRUE(archive->files()[0].isHardlinkOriginal() || archive->files()[1].isHardlinkOriginal());
  EXPECT_FALSE(Extract(*archive, scratch / "out", &error));
  EXPECT_EQ(error.code(), EPERM);
  EXPECT_FALSE(std::filesystem::exists(scratch / "out"));
}

struct OurArchiveCase {
  std::string tocChecksum;
  Encoding encoding;
  bool signedArchive;
};

class OurArchiveTest : public ::testing::TestWithParam<OurArchiveCase> {};

TEST_P(OurArchiveTest, IsListedAndExtractedByBsdtar) {
  std::string bsdtar = Bsdtar();
  if (bsdtar.empty()) GTEST_SKIP() << "bsdtar is not installed";
  ScratchFolder scratch;
  MakeSourceTree(scratch / "src");
  WriteOptions options;
  options.tocChecksum = GetParam().tocChecksum;
  // The same algorithm serves the TOC checksum and every file checksum, so the md5 case uses md5
  // throughout.
  options.fileChecksum = GetParam().tocChecksum;
  options.encoding = GetParam().encoding;
  if (GetParam().signedArchive) {
    const auto& pki = testing::TestPki::Shared();
    // The signed case adds both an RSA and a CMS signature, to check that signature entries do not
    // stop bsdtar from listing or extracting.
    options.signatures = {pki.identity(SignatureKind::RSA), pki.identity(SignatureKind::CMS)};
  }
  Writer writer(options);
  HVError error;
  ASSERT_TRUE(writer.addTree(scratch / "src", "", &error)) << Describe(error);
  ASSERT_TRUE(writer.write(scratch / "ours.xar", &error)) << Describe(error);

  auto listing = RunCommand(bsdtar + " -tf " + Quote(scratch / "ours.xar"));
  ASSERT_TRUE(listing);
  std::vector<std::string> listed;
  // Splits the listing on newlines and drops empty pieces, such as the one after the final
  // newline. Sorting then makes archive order irrelevant.
  for (size_t start = 0; start < listing->size();) {
    size_t end = listing->find('\n', start);
    if (end == std::string::npos) end = listing->size();
    if (end > start) listed.push_back(listing->substr(start, end - start));
    start = end + 1;
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, ListTree(scratch / "src"));

  std::filesystem::create_directories(scratch / "out");
  // -p restores permissions, which ExpectSameTree compares through st_mode.
  ASSERT_TRUE(RunCommand(bsdtar + " -xpf " + Quote(scratch / "ours.xar") + " -C " + Quote(scratch / "out")));
  ExpectSameTree(scratch / "src", scratch / "out");
}

INSTANTIATE_TEST_SUITE_P(Options, OurArchiveTest,
                         ::testing::Values(OurArchiveCase{"sha1", Encoding::Gzip, false},
                                           OurArchiveCase{"md5", Encoding::None, false},
                                           OurArchiveCase{"sha1", Encoding::Gzip, true}),
                         [](const auto& info) {
                           // Gives names such as sha1_gzip_signed. The suffix keeps the two sha1
                           // gzip cases apart.
                           return info.param.tocChecksum + (info.param.encoding == Encoding::Gzip ? "_gzip" : "_none") +
                                  (info.param.signedArchive ? "_signed" : "");
                         });

}  // namespace
}  // namespace cv::xar
