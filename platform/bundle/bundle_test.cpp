/*
 * Tests Bundle against real files in a fresh temporary folder per test. These are bundle folders
 * built by MakeApp, ELF files made with objcopy from /bin/true, and copies of the probe program.
 * The probe's view of Main() is read back by running it through a shell and parsing its XML
 * output. BUNDLE_PROBE and GENERATED_INFO_PLIST are macros defined outside these files naming
 * paths, and this test binary carries an embedded dictionary that the first tests check. Layouts
 * that Main() cannot take in this process, since its result is fixed once built, are checked in
 * probe child processes.
 */
#include "platform/bundle/bundle.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/files.h"
#include "platform/serialization/property_list.h"

namespace cv {
namespace {

namespace stdfs = std::filesystem;

std::string SelfPath() {
  char buffer[4096] = {};
  // readlink adds no NUL, so the zero-filled buffer and the size-minus-one limit make the result a
  // terminated string.
  EXPECT_GT(::readlink("/proc/self/exe", buffer, sizeof buffer - 1), 0);
  return buffer;
}

// Runs a shell command; its exit status and standard output.
std::pair<int, std::string> RunCommand(const std::string& command) {
  // popen runs the command through the shell and captures only standard output unless the command
  // redirects stderr.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {-1, {}};
  std::string out;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  const int status = ::pclose(pipe);
  // A child killed by a signal gives -1, so it still fails callers' checks for status 0.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X's in place, so the name must be a writable array rather than a
    // string literal.
    char name[] = "/tmp/corvane-bundle-test.XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  // remove_all also deletes the probe copies and generated sections, so tests never see another
  // test's files.
  void TearDown() override { stdfs::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // "<name>.app" with the given Info.plist (none when `info` is null) and an executable file.
  std::string MakeApp(const std::string& name, const Value& info, const std::string& executable = "Tool") {
    const std::string app = path(name + ".app");
    EXPECT_TRUE(fs::CreateDirectories(app + "/Contents/MacOS"));
    EXPECT_TRUE(fs::CreateDirectories(app + "/Contents/Resources"));
    // A null Value means no Info.plist file at all, which Bundle treats differently from a file
    // holding an empty dictionary.
    if (!info.isNull()) {
      EXPECT_TRUE(plist::WriteFile(app + "/Contents/Info.plist", info));
    }
    // The executable is a copy of the probe, so Probe can run it and see Main() from inside the
    // folder.
    stdfs::copy_file(BUNDLE_PROBE, app + "/Contents/MacOS/" + executable);
    return app;
  }

  // A copy of /bin/true carrying `content` in its .info_plist section.
  std::string ElfWithSection(const std::string& name, const std::string& content) {
    const std::string section = path(name + ".section");
    EXPECT_TRUE(fs::WriteFileAtomically(section, std::string_view(content), 0644));
    const std::string binary = path(name);
    // objcopy writes a new binary and leaves /bin/true untouched; 2>&1 merges its messages into
    // out for the failure report.
    auto [status, out] = RunCommand("objcopy --add-section .info_plist='" + section +
                             "' --set-section-flags .info_plist=noload,readonly /bin/true '" + binary + "' 2>&1");
    EXPECT_EQ(status, 0) << out;
    return binary;
  }

  // Runs the probe at `executable` and parses its report.
  Value Probe(const std::string& executable, const std::string& arguments = "") {
    // arguments is appended unquoted, so callers pass plain shell words.
    auto [status, out] = RunCommand("'" + executable + "' " + arguments);
    EXPECT_EQ(status, 0) << out;
    HVError error;
    auto report = plist::Parse(out, &error);
    EXPECT_TRUE(report) << Describe(error) << "\n" << out;
    // On failure, a null Value is returned so that the EXPECTs above report the problem without
    // aborting the test.
    return report ? *report : Value();
  }

  std::string dir_;
};

TEST_F(BundleTest, MainBundleIsThisProgramWithItsEmbeddedDictionary) {
  const Bundle& main = Bundle::Main();
  const std::string self = SelfPath();
  // Expected values come from the dictionary the build embedded in this test binary.
  EXPECT_EQ(main.executablePath(), self);
  EXPECT_EQ(main.bundlePath(), stdfs::path(self).parent_path().string());
  EXPECT_EQ(main.resourcePath(), main.bundlePath());

  EXPECT_EQ(main.bundleIdentifier(), "com.corvane.tests.bundle");
  EXPECT_EQ(*main.objectForInfoDictionaryKey("CFBundleVersion"), Value("9.8.7.6"));
  EXPECT_EQ(*main.objectForInfoDictionaryKey("CFBundleShortVersionString"), Value("9.8.7"));
  EXPECT_EQ(*main.objectForInfoDictionaryKey("CFBundleExecutable"), Value("platform_bundle_test"));
  EXPECT_EQ(main.objectForInfoDictionaryKey("NoSuchKey"), nullptr);
  // The string holding "&" checks that escaped characters survive the embed and parse round trip.
  EXPECT_EQ(*main.objectForInfoDictionaryKey("_Configuration"),
            Value::Dict({{"ServiceURL", "https://example.invalid/?a=1&b=2"}, {"Retries", 3}, {"Enabled", true}}));

  const Value* control = main.objectForInfoDictionaryKey("VersionControl");
  ASSERT_NE(control, nullptr);
  ASSERT_NE(control->find("Branch"), nullptr);
  ASSERT_NE(control->find("Revision"), nullptr);
  const std::string revision = control->find("Revision")->stringValue();
  // The revision may be empty; otherwise it must be 40 lowercase hex digits.
  if (!revision.empty()) {
    EXPECT_TRUE(std::regex_match(revision, std::regex("[0-9a-f]{40}"))) << revision;
  }
}

// Eight threads call Main() at once; a single distinct address shows the static is built once,
// whether or not an earlier test already built it.
TEST_F(BundleTest, MainBundleIsBuiltOnceForAllThreads) {
  std::vector<const Bundle*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &Bundle::Main(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<const Bundle*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(seen[0], &Bundle::Main());
}

TEST_F(BundleTest, GeneratedInfoPlistIsAStandardXMLDocument) {
  auto text = fs::ReadTextFile(GENERATED_INFO_PLIST);
  ASSERT_TRUE(text);
  // rfind starting at 0 can only match at offset 0, so this asserts the file begins with exactly
  // this header.
  EXPECT_EQ(text->rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                        "<plist version=\"1.0\">\n",
                        0),
            0u);
  // The configuration file's own header did not end up inside the generated document.
  EXPECT_EQ(text->find("<?xml", 1), std::string::npos);
  // Searches for a second "<plist" after the first, which must not exist.
  EXPECT_EQ(text->find("<plist", text->find("<plist") + 1), std::string::npos);
  // The "&" from the source value must appear escaped as "&amp;".
  EXPECT_NE(text->find("?a=1&amp;b=2"), std::string::npos);
  // What the build embedded is exactly this file.
  EXPECT_EQ(plist::Parse(*text), Bundle::Main().infoDictionary());
  EXPECT_EQ(ReadEmbeddedInfoPlist(SelfPath()), Bundle::Main().infoDictionary());
}

TEST_F(BundleTest, BundleFolderReadsItsInfoPlist) {
  const std::string app = MakeApp("Corvane Hub", Value::Dict({{"CFBundleIdentifier", "com.corvane.hub"},
                                                              {"CFBundleExecutable", "CorvaneHub"},
                                                              {"CFBundleVersion", "1.0.0.1"}}),
                                  "CorvaneHub");
  // A trailing slash and a "Contents/.." detour must both normalize to the same bundlePath.
  for (const std::string& spelling : {app, app + "/", app + "/Contents/../"}) {
    SCOPED_TRACE(spelling);
    HVError error;
    auto bundle = Bundle::AtPath(spelling, &error);
    ASSERT_TRUE(bundle) << Describe(error);
    EXPECT_EQ(bundle->bundlePath(), app);
    EXPECT_EQ(bundle->bundleIdentifier(), "com.corvane.hub");
    EXPECT_EQ(bundle->executablePath(), app + "/Contents/MacOS/CorvaneHub");
    EXPECT_EQ(bundle->resourcePath(), app + "/Contents/Resources");
    EXPECT_EQ(*bundle->objectForInfoDictionaryKey("CFBundleVersion"), Value("1.0.0.1"));
  }
  // The executable inside leads back to the same bundle.
  auto fromExecutable = Bundle::ForExecutable(app + "/Contents/MacOS/CorvaneHub");
  ASSERT_TRUE(fromExecutable);
  EXPECT_EQ(fromExecutable->bundlePath(), app);
  EXPECT_EQ(fromExecutable->bundleIdentifier(), "com.corvane.hub");
}

TEST_F(BundleTest, BundleFolderEdgeCases) {
  // No Info.plist: an empty dictionary and no executable.
  const std::string bare = MakeApp("Bare", Value());
  auto bundle = Bundle::AtPath(bare);
  ASSERT_TRUE(bundle);
  EXPECT_TRUE(bundle->infoDictionary().isDictionary());
  EXPECT_EQ(bundle->infoDictionary().size(), 0u);
  EXPECT_EQ(bundle->bundleIdentifier(), "");
  EXPECT_EQ(bundle->executablePath(), "");

  // An executable name that would leave the bundle is ignored; a non-string identifier reads empty.
  const std::string sneaky = MakeApp("Sneaky", Value::Dict({{"CFBundleExecutable", "../../../bin/sh"},
                                                           {"CFBundleIdentifier", 42}}));
  bundle = Bundle::AtPath(sneaky);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->executablePath(), "");
  EXPECT_EQ(bundle->bundleIdentifier(), "");

  struct Broken {
    std::string name;
    std::string content;
    int64_t code;
  };
  // Malformed and non-dictionary content both give code 3840, from the parser or from FormatError;
  // the 2 MiB document exceeds the 1 MiB read cap and fails in ReadFile with EFBIG.
  const Broken broken[] = {
      {"Malformed", "<plist><dict><key>a</key>", 3840},
      {"NotADictionary", "<plist><array><string>a</string></array></plist>", 3840},
      {"Huge", "<plist><string>" + std::string(2u << 20, 'x') + "</string></plist>", EFBIG},
  };
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.name);
    const std::string app = MakeApp(b.name, Value());
    ASSERT_TRUE(fs::WriteFileAtomically(app + "/Contents/Info.plist", std::string_view(b.content), 0644));
    HVError error;
    EXPECT_FALSE(Bundle::AtPath(app, &error));
    EXPECT_EQ(error.code(), b.code) << Describe(error);
  }

  HVError error;
  // A missing path fails at stat with ENOENT.
  EXPECT_FALSE(Bundle::AtPath(path("Missing.app"), &error));
  EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, ENOENT));
  // /dev/null is neither folder nor regular file, so it gives EINVAL.
  EXPECT_FALSE(Bundle::AtPath("/dev/null", &error));
  EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, EINVAL));
}

TEST_F(BundleTest, PlainExecutablesCarryTheirDictionaryInAnELFSection) {
  // A copy of the probe: its embedded dictionary travels with the file.
  const std::string copy = path("probe-copy");
  stdfs::copy_file(BUNDLE_PROBE, copy);
  // A lone file outside Contents/MacOS takes the PlainExecutable route; the probe's identifier
  // differs from this test binary's.
  auto bundle = Bundle::AtPath(copy);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->bundleIdentifier(), "com.corvane.tests.bundle-probe");
  EXPECT_EQ(bundle->executablePath(), copy);
  EXPECT_EQ(bundle->bundlePath(), dir_);
  EXPECT_EQ(bundle->resourcePath(), dir_);

  struct Case {
    std::string name;
    std::string section;
    std::optional<Value> expected;  // nullopt: an error
  };
  const std::string valid = "<plist><dict><key>CFBundleIdentifier</key><string>com.corvane.x</string></dict></plist>";
  // "padded" shows trailing NULs are trimmed, and "only-nul" gives an empty dictionary. "garbage"
  // and "array" fail parsing or the dictionary check, and "oversized" adds 2 MiB of spaces to pass
  // the 1 MiB limit.
  const Case cases[] = {
      {"no-terminator", valid, Value::Dict({{"CFBundleIdentifier", "com.corvane.x"}})},
      {"padded", valid + std::string(16, '\0'), Value::Dict({{"CFBundleIdentifier", "com.corvane.x"}})},
      {"only-nul", std::string(1, '\0'), Value::Dict()},
      {"garbage", "not a property list", std::nullopt},
      {"array", "<plist><array/></plist>", std::nullopt},
      {"oversized", valid + std::string(2u << 20, ' '), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HVError error;
    auto info = ReadEmbeddedInfoPlist(ElfWithSection(c.name, c.section), &error);
    EXPECT_EQ(info, c.expected) << Describe(error);
    // Each failing section must also fail AtPath, since that regular file reaches the same reader
    // through ForExecutable.
    if (!c.expected) {
      EXPECT_FALSE(Bundle::AtPath(path(c.name)));
    }
  }
}

TEST_F(BundleTest, FilesWithoutASectionHaveAnEmptyDictionary) {
  // An ELF program without the section, and a script.
  EXPECT_EQ(ReadEmbeddedInfoPlist("/bin/true"), Value::Dict());
  ASSERT_TRUE(fs::WriteFileAtomically(path("script.sh"), std::string_view("#!/bin/sh\necho hi\n"), 0755));
  auto script = Bundle::AtPath(path("script.sh"));
  ASSERT_TRUE(script);
  EXPECT_EQ(script->infoDictionary(), Value::Dict());

  HVError error;
  // A missing file fails at open with ENOENT; a folder opens but fails the regular-file check with
  // EISDIR.
  EXPECT_FALSE(ReadEmbeddedInfoPlist(path("absent"), &error));
  EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, ENOENT));
  EXPECT_FALSE(ReadEmbeddedInfoPlist(dir_, &error));
  EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, EISDIR));
}

TEST_F(BundleTest, DamagedELFFilesDoNotCrash) {
  auto image = fs::ReadFile(BUNDLE_PROBE);
  ASSERT_TRUE(image);
  // Cut short (section headers past the end) and overwritten in the header area.
  for (size_t length : {size_t{16}, size_t{64}, size_t{2000}, image->size() / 2, image->size() - 1}) {
    ASSERT_TRUE(fs::WriteFileAtomically(path("cut"), std::span<const uint8_t>(image->data(), length), 0755));
    (void)ReadEmbeddedInfoPlist(path("cut"));
  }
  // Flips every byte from 16 to 63, the ELF header fields after the 16 identification bytes.
  for (size_t offset = 16; offset < 64; ++offset) {
    Data damaged = *image;
    damaged[offset] ^= 0xFF;
    ASSERT_TRUE(fs::WriteFileAtomically(path("damaged"), damaged, 0755));
    (void)ReadEmbeddedInfoPlist(path("damaged"));
  }
}

TEST_F(BundleTest, MainBundleOfAProgramInsideAnApplication) {
  const std::string app = MakeApp("Corvane Installer", Value::Dict({{"CFBundleIdentifier", "com.corvane.installer"},
                                                                    {"CFBundleExecutable", "Installer"}}),
                                  "Installer");
  // Run as a child, the probe's Main() finds the enclosing folder and reports its Info.plist.
  const Value report = Probe(app + "/Contents/MacOS/Installer");
  EXPECT_EQ(report.find("bundlePath")->stringValue(), app);
  EXPECT_EQ(report.find("bundleIdentifier")->stringValue(), "com.corvane.installer");
  EXPECT_EQ(report.find("executablePath")->stringValue(), app + "/Contents/MacOS/Installer");
  EXPECT_EQ(report.find("resourcePath")->stringValue(), app + "/Contents/Resources");

  // Without an Info.plist the program still knows itself from its embedded dictionary.
  const std::string bare = MakeApp("Bare", Value());
  // With no Info.plist the folder paths remain, and the identifier comes from the probe's embedded
  // dictionary.
  const Value bareReport = Probe(bare + "/Contents/MacOS/Tool");
  EXPECT_EQ(bareReport.find("bundlePath")->stringValue(), bare);
  EXPECT_EQ(bareReport.find("bundleIdentifier")->stringValue(), "com.corvane.tests.bundle-probe");
  EXPECT_EQ(bareReport.find("executablePath")->stringValue(), bare + "/Contents/MacOS/Tool");

  // A damaged Info.plist is no reason to misplace the bundle.
  const std::string damaged = MakeApp("Damaged", Value());
  ASSERT_TRUE(fs::WriteFileAtomically(damaged + "/Contents/Info.plist", std::string_view("<plist><dict>"), 0644));
  // A truncated Info.plist makes FolderBundle fail, yet Main keeps the folder's paths and falls
  // back to the embedded dictionary.
  const Value damagedReport = Probe(damaged + "/Contents/MacOS/Tool");
  EXPECT_EQ(damagedReport.find("bundlePath")->stringValue(), damaged);
  EXPECT_EQ(damagedReport.find("resourcePath")->stringValue(), damaged + "/Contents/Resources");
  EXPECT_EQ(damagedReport.find("bundleIdentifier")->stringValue(), "com.corvane.tests.bundle-probe");
}

TEST_F(BundleTest, MainBundleSurvivesItsFileBeingRemoved) {
  // A self-update replaces the executable while the old program still runs.
  const std::string copy = path("probe");
  stdfs::copy_file(BUNDLE_PROBE, copy);
  // --delete-self unlinks the running file before Main(), so /proc/self/exe ends in " (deleted)",
  // which Main strips; the dictionary is still read from the running image.
  const Value report = Probe(copy, "--delete-self");
  EXPECT_FALSE(stdfs::exists(copy));
  EXPECT_EQ(report.find("executablePath")->stringValue(), copy);
  EXPECT_EQ(report.find("bundleIdentifier")->stringValue(), "com.corvane.tests.bundle-probe");
  EXPECT_EQ(*report.find("info")->find("CFBundleVersion"), Value("1.2.3.4"));
}

}  // namespace
}  // namespace cv
