/*
 * Tests the open command end to end by running the built binary against bundles and fake openers
 * made under a temporary root, and tests ClassifyOpenTarget directly. The fixture builds
 * application bundles with a written Info.plist and a shell-script executable. It also builds a
 * fake xdg-open that writes its first argument to opened.txt, which tests reach by passing a PATH
 * that holds only that folder. Results are read back from files the scripts write, because a
 * detached application can outlive the RunProgram call.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/core/format.h"
#include "platform/fs/files.h"
#include "platform/launchd/launchd_harness.h"
#include "platform/launchd/open_target.h"
#include "platform/serialization/property_list.h"

namespace cv::launchd {
namespace {

using testing::BuiltOpen;
using testing::RunProgram;
using testing::WaitUntil;

class OpenTest : public ::testing::Test {
 protected:
  // <root>/Applications/<name>.app whose Info.plist names `executable` and whose executable (when
  // `script` is not empty) is that shell script.
  std::string MakeBundle(const std::string& name, const Value& executable, const std::string& script) {
    // root_ maps the path into the temporary root, so each bundle lands in that root's
    // Applications folder.
    const std::string bundle = root_("/Applications/" + name + ".app");
    EXPECT_TRUE(fs::CreateDirectories(bundle + "/Contents/MacOS"));
    Value info = Value::Dict({{"CFBundleIdentifier", "com.test." + name}});
    // A null Value leaves CFBundleExecutable out entirely; this builds the "names no executable"
    // case.
    if (!executable.isNull()) info["CFBundleExecutable"] = executable;
    EXPECT_TRUE(plist::WriteFile(bundle + "/Contents/Info.plist", info));
    // An empty script leaves Contents/MacOS empty, which gives a bundle whose executable is
    // missing.
    if (!script.empty()) {
      // The script's file name is the executable value joined as is. Cases with names that climb
      // out of the bundle pass an empty script, so nothing is written for them.
      const std::string path = bundle + "/Contents/MacOS/" + executable.stringValue();
      EXPECT_TRUE(fs::WriteFileAtomically(path, "#!/bin/sh\n" + script + "\n", 0755));
    }
    return bundle;
  }

  // A folder holding a fake xdg-open that records its argument and exits with `status`.
  std::string FakeOpenerFolder(int status) {
    const std::string folder = root_("/fakebin");
    EXPECT_TRUE(fs::CreateDirectories(folder));
    EXPECT_TRUE(fs::WriteFileAtomically(folder + "/xdg-open",
                                        Format("#!/bin/sh\necho \"$1\" > %@\nexit %d\n", root_("/opened.txt"), status), 0755));
    return folder;
  }

  testing::TemporaryRoot root_;
};

TEST_F(OpenTest, RunsTheBundleExecutableDetachedWithTheArgumentsAfterArgs) {
  const std::string output = root_("/arguments.txt");
  // Records its arguments and its session id (field 6 of /proc/<pid>/stat).
  const std::string bundle = MakeBundle(
      "Hub", "CorvaneHub",
      "{ printf '%s|' \"$@\"; echo; cut -d' ' -f6 /proc/$$/stat; } > " + output + ".tmp && mv " + output + ".tmp " + output);
  // Only the words after --args reach the application, and "two words" must stay one argument.
  testing::ProgramResult result = RunProgram({BuiltOpen(), bundle, "--args", "-bootstrap", "two words"});
  ASSERT_EQ(result.status, 0) << result.standardError;
  // open returns before the detached application finishes, so the test polls for the output file.
  ASSERT_TRUE(WaitUntil([&] { return fs::Exists(output); }));
  const std::string text = fs::ReadTextFile(output).value_or("");
  const size_t newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos) << text;
  EXPECT_EQ(text.substr(0, newline), "-bootstrap|two words|");
  // Detached: the application leads a session of its own, not the caller's.
  EXPECT_NE(std::stol(text.substr(newline + 1)), long(getsid(0))) << text;
}

TEST_F(OpenTest, WaitOptionPassesTheApplicationsStatusOn) {
  // With -W, open waits for the application and exits with its status, here 5.
  const std::string bundle = MakeBundle("Quitter", "Quitter", "exit 5");
  EXPECT_EQ(RunProgram({BuiltOpen(), "-W", bundle}).status, 5);
}

TEST_F(OpenTest, MissingBundlesAndExecutablesFailWithAMessage) {
  // Each case pairs a bundle with a phrase its error must contain: a missing folder, an Info.plist
  // without CFBundleExecutable, a name with no file behind it, and a name that climbs out of the
  // bundle.
  const struct {
    std::string bundle;
    std::string mentions;
  } cases[] = {
      {root_("/Applications/Absent.app"), "does not exist"},
      {MakeBundle("NoName", Value(), ""), "names no executable"},
      {MakeBundle("NoBinary", "NoBinary", ""), "executable is missing"},
      {MakeBundle("Escapes", "../../../bin/sh", ""), "names no executable"},
  };
  for (const auto& testCase : cases) {
    testing::ProgramResult result = RunProgram({BuiltOpen(), testCase.bundle});
    EXPECT_NE(result.status, 0) << testCase.bundle;
    EXPECT_NE(result.standardError.find(testCase.mentions), std::string::npos) << result.standardError;
  }
}

TEST_F(OpenTest, URLsGoToXdgOpenWhoseStatusIsPassedOn) {
  const std::string url = "https://portal.example.com/login?token=1";
  // With PATH holding only the fake opener, the URL must reach that script, and its exit status 3
  // becomes open's status.
  testing::ProgramResult opened = RunProgram({BuiltOpen(), url}, {"PATH=" + FakeOpenerFolder(3)});
  EXPECT_EQ(opened.status, 3) << opened.standardError;
  EXPECT_EQ(fs::ReadTextFile(root_("/opened.txt")).value_or(""), url + "\n");

  ASSERT_TRUE(fs::CreateDirectories(root_("/emptybin")));
  // An empty folder as PATH means there is no xdg-open at all, which open reports as its own
  // error.
  testing::ProgramResult missing = RunProgram({BuiltOpen(), url}, {"PATH=" + root_("/emptybin")});
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.standardError.find("xdg-open was not found"), std::string::npos) << missing.standardError;
}

// Covers each branch of ClassifyOpenTarget: a .app folder given with a trailing slash, a folder
// with Contents/Info.plist, a plain file, a URL, a one-letter scheme and a missing path.
TEST(OpenTargetTest, ClassifiesBundlesDocumentsAndURLs) {
  testing::TemporaryRoot root;
  ASSERT_TRUE(fs::CreateDirectories(root("/Plain.app")));
  ASSERT_TRUE(fs::CreateDirectories(root("/Bundle/Contents")));
  ASSERT_TRUE(fs::WriteFileAtomically(root("/Bundle/Contents/Info.plist"), std::string_view("<plist/>")));
  ASSERT_TRUE(fs::WriteFileAtomically(root("/notes.txt"), std::string_view("x")));
  EXPECT_EQ(ClassifyOpenTarget(root("/Plain.app/")), OpenKind::Application);
  EXPECT_EQ(ClassifyOpenTarget(root("/Bundle")), OpenKind::Application);
  EXPECT_EQ(ClassifyOpenTarget(root("/notes.txt")), OpenKind::Document);
  EXPECT_EQ(ClassifyOpenTarget("mailto:support@example.com"), OpenKind::URL);
  HVError error;
  // The colon in "C:missing" is at index 1, so LooksLikeURL rejects it and it fails like a missing
  // file.
  EXPECT_EQ(ClassifyOpenTarget("C:missing", &error), std::nullopt);
  EXPECT_EQ(ClassifyOpenTarget(root("/missing"), &error), std::nullopt);
  EXPECT_EQ(error.localizedDescription(), Format("The file %@ does not exist.", root("/missing")));
}

}  // namespace
}  // namespace cv::launchd
