/*
 * Runs the built xartool binary, whose path comes from XARTOOL_PATH, through a shell and checks
 * its exit status and combined output. One test builds a signed, root-owned package from a small
 * bundle that holds a symlink, then lists, verifies, extracts and dumps its TOC. The other builds
 * an unsigned package with explicit checksum and compression choices, opens it with the archive
 * library, and checks the usage and failure exit codes.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "platform/xar/archive.h"
#include "platform/xar/testing/test_pki.h"

namespace {

using cv::xar::testing::ListTree;
using cv::xar::testing::ReadText;
using cv::xar::testing::ScratchFolder;
using cv::xar::testing::TestPki;
using cv::xar::testing::WriteText;

// status stays -1 when popen fails or the tool does not exit normally.
struct Result {
  int status = -1;
  std::string output;
};

Result Xartool(const std::string& arguments) {
  Result result;
  // 2>&1 merges stderr into the pipe, so usage and error messages show up in output.
  FILE* pipe = ::popen((std::string(XARTOOL_PATH) + " " + arguments + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) result.output.append(buffer, got);
  int status = ::pclose(pipe);
  // WEXITSTATUS is used only for a normal exit, giving the tool's 0 to 255 exit code.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(XartoolTest, BuildsListsVerifiesAndExtractsASignedPackage) {
  ScratchFolder scratch;
  TestPki::Shared("TEAMTOOL").writePemFiles(scratch.path());
  std::filesystem::create_directories(scratch / "module/Tool.app/Contents/MacOS");
  WriteText(scratch / "module/Tool.app/Contents/MacOS/tool", "#!/bin/sh\necho tool\n", 0755);
  std::filesystem::create_symlink("Tool.app/Contents/MacOS/tool", scratch / "module/com.corvane.tool");

  // Signs with both kinds and forces root ownership. The list checks below expect RSA as signature
  // 1, CMS as signature 2, and owner root/wheel.
  Result created = Xartool("create -C " + scratch / "module" + " -o " + scratch / "signed.xar" + " --sign both --key " +
                           scratch / "key.pem" + " --chain " + scratch / "chain.pem" + " --root-owned");
  ASSERT_EQ(created.status, 0) << created.output;

  Result listed = Xartool("list " + scratch / "signed.xar");
  ASSERT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find("Signature 1: RSA <signature>"), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("Signature 2: CMS <x-signature>"), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("OU=TEAMTOOL"), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("-rwxr-xr-x root/wheel"), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("com.corvane.tool -> Tool.app/Contents/MacOS/tool"), std::string::npos) << listed.output;

  Result verified = Xartool("verify " + scratch / "signed.xar");
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_NE(verified.output.find("Signature CMS: valid"), std::string::npos) << verified.output;

  Result extracted = Xartool("extract " + scratch / "signed.xar" + " -C " + scratch / "out");
  ASSERT_EQ(extracted.status, 0) << extracted.output;
  EXPECT_EQ(ListTree(scratch / "out"), ListTree(scratch / "module"));
  // The symlink is extracted as a symlink, so reading through it returns the script's text.
  EXPECT_EQ(ReadText(scratch / "out/com.corvane.tool"), "#!/bin/sh\necho tool\n");

  Result toc = Xartool("toc " + scratch / "signed.xar");
  EXPECT_NE(toc.output.find("<x-signature style=\"CMS\">"), std::string::npos) << toc.output;
}

TEST(XartoolTest, BuildsAnUnsignedPackageAndReportsErrors) {
  ScratchFolder scratch;
  std::filesystem::create_directories(scratch / "module");
  WriteText(scratch / "module/file", "content");
  Result created = Xartool("create -C " + scratch / "module" + " -o " + scratch / "plain.xar" +
                           " --compression none --checksum sha256 --toc-checksum sha256");
  ASSERT_EQ(created.status, 0) << created.output;
  auto archive = cv::xar::Archive::Open(scratch / "plain.xar");
  ASSERT_TRUE(archive);
  EXPECT_TRUE(archive->signatures().empty());
  EXPECT_EQ(archive->headerChecksumStyle(), "sha256");

  // With no arguments, without -o, and with --sign but no key or chain, the tool must exit with
  // usage code 2. A missing archive must exit 1 and name the path.
  EXPECT_EQ(Xartool("").status, 2);
  EXPECT_EQ(Xartool("create -C " + scratch / "module").status, 2);
  EXPECT_EQ(Xartool("create -C " + scratch / "module" + " -o x.xar --sign cms").status, 2);
  Result missing = Xartool("list " + scratch / "missing.xar");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("missing.xar"), std::string::npos) << missing.output;
}

}  // namespace
