/*
 * Checks configuration reading two ways: directly in this test program, whose information
 * dictionary carries fixed versions and a known configuration, and through the probe program run
 * from temporary application bundles whose Info.plist each case writes, because a process only
 * sees its own main bundle. The probe prints an XML property-list report, which is parsed back and
 * compared key by key.
 */
#include "foundation/configuration.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/files.h"
#include "platform/serialization/property_list.h"

namespace {

using cv::Value;
using Type = cv::Value::Type;

// This test program carries configuration_test.plist as its own "_Configuration".
TEST(ConfigurationTest, VersionsComeFromTheInformationDictionary) {
  EXPECT_EQ(HVConfiguration::version(), "7.6.5.4");
  EXPECT_EQ(HVConfiguration::shortVersion(), "7.6.5");
}

TEST(ConfigurationTest, ConfigurationIsTheEmbeddedDictionary) {
  const cv::Dictionary* configuration = HVConfiguration::getConfiguration();
  ASSERT_NE(configuration, nullptr);
  EXPECT_EQ(Value(*configuration), Value::Dict({{"signinURL", "https://login.example.invalid/signin"},
                                                {"Timeout", 30},
                                                {"Ratio", 0.5},
                                                {"Enabled", false},
                                                {"LoginComponents", Value::Dict({{"client", "mac"}})},
                                                {"Hosts", Value::List({"a.example.invalid"})}}));
}

// Eight threads call getConfiguration at once; collapsing their answers into a set leaves a single
// element only if every thread got the same pointer, and the final call shows that later callers
// get it too.
TEST(ConfigurationTest, LoadedOnceEvenWhenThreadsRace) {
  std::vector<const cv::Dictionary*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = HVConfiguration::getConfiguration(); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<const cv::Dictionary*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(seen[0], HVConfiguration::getConfiguration());
}

TEST(ConfigurationTest, ValueForKeyAnswersOnlyTheExpectedType) {
  struct Case {
    const char* key;
    Type type;
    std::optional<Value> expected;
  };
  // Each case asks for one key with one type; a match must equal the stored value, anything else
  // must give nullptr. Timeout holds the integer 30, so asking for it as Real finds nothing: there
  // is no numeric conversion between types.
  const Case cases[] = {
      {"signinURL", Type::String, Value("https://login.example.invalid/signin")},
      {"Timeout", Type::Integer, Value(30)},
      {"Ratio", Type::Real, Value(0.5)},
      {"Enabled", Type::Bool, Value(false)},
      {"LoginComponents", Type::Dictionary, Value::Dict({{"client", "mac"}})},
      {"Hosts", Type::Array, Value::List({"a.example.invalid"})},
      // A wrongly typed value reads as absent.
      {"signinURL", Type::Dictionary, std::nullopt},
      {"Timeout", Type::String, std::nullopt},
      {"Timeout", Type::Real, std::nullopt},
      {"Enabled", Type::Integer, std::nullopt},
      {"Hosts", Type::Dictionary, std::nullopt},
      {"Missing", Type::String, std::nullopt},
      {"", Type::Null, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Value* value = HVConfiguration::valueForKey(c.key, c.type);
    EXPECT_EQ(value ? std::optional<Value>(*value) : std::nullopt, c.expected);
  }
  // The answer points into the one cached dictionary.
  EXPECT_EQ(HVConfiguration::valueForKey("Timeout", Type::Integer), HVConfiguration::valueForKey("Timeout", Type::Integer));
}

// Programs with other information dictionaries: the probe runs from application bundles whose
// Info.plist each case writes.
class OtherProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/corvane-configuration-test.XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Each call builds a new bundle, Probe0.app, Probe1.app and so on, numbered by count_ so that
  // cases never share an Info.plist, copies the probe executable into it, runs it and parses what
  // it printed.
  Value RunProbeWith(const Value& info, const std::string& arguments) {
    const std::string app = dir_ + "/Probe" + std::to_string(count_++) + ".app";
    EXPECT_TRUE(cv::fs::CreateDirectories(app + "/Contents/MacOS"));
    EXPECT_TRUE(cv::plist::WriteFile(app + "/Contents/Info.plist", info));
    std::filesystem::copy_file(CONFIGURATION_PROBE, app + "/Contents/MacOS/Probe");
    // Only the executable path is quoted, so a space in it survives the shell while the arguments
    // are still split into separate key and type words.
    FILE* pipe = ::popen(("'" + app + "/Contents/MacOS/Probe' " + arguments).c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    size_t got;
    while (pipe && (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    // pclose gives the wait status, checked below for a normal exit with status 0; when there is
    // no pipe, -1 fails that check.
    const int status = pipe ? ::pclose(pipe) : -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    auto report = cv::plist::Parse(out);
    EXPECT_TRUE(report) << out;
    // Returns an empty Value when the output does not parse, after the failure has been recorded.
    return report ? *report : Value();
  }

  std::string dir_;
  int count_ = 0;
};

// Without _Configuration nothing is found for any key; version comes from CFBundleVersion, while
// shortVersion is absent because this Info.plist has no CFBundleShortVersionString.
TEST_F(OtherProgramsTest, WithoutConfigurationEveryKeyIsAbsent) {
  const Value report = RunProbeWith(Value::Dict({{"CFBundleIdentifier", "com.corvane.x"},
                                                 {"CFBundleExecutable", "Probe"},
                                                 {"CFBundleVersion", "1.3.0.25"}}),
                                    "signinURL string Timeout integer LoginComponents dictionary");
  EXPECT_EQ(report.find("configuration"), nullptr);
  EXPECT_EQ(report.find("values")->size(), 0u);
  EXPECT_EQ(report.find("version")->stringValue(), "1.3.0.25");
  EXPECT_EQ(report.find("shortVersion"), nullptr);
}

// Asking for "_Configuration" as a key also finds nothing, because keys are looked up inside the
// configuration dictionary, and the string stored in its place makes that dictionary absent.
TEST_F(OtherProgramsTest, AConfigurationThatIsNoDictionaryIsAbsent) {
  const Value report = RunProbeWith(Value::Dict({{"CFBundleExecutable", "Probe"},
                                                 {"CFBundleVersion", 1325},  // not text
                                                 {"CFBundleShortVersionString", "1.3.0"},
                                                 {"_Configuration", "signinURL=https://x"}}),
                                    "signinURL string _Configuration string");
  EXPECT_EQ(report.find("configuration"), nullptr);
  EXPECT_EQ(report.find("values")->size(), 0u);
  EXPECT_EQ(report.find("version"), nullptr);
  EXPECT_EQ(report.find("shortVersion")->stringValue(), "1.3.0");
}

TEST_F(OtherProgramsTest, AnApplicationReadsItsOwnConfiguration) {
  const Value report = RunProbeWith(
      Value::Dict({{"CFBundleExecutable", "Probe"},
                   {"_Configuration", Value::Dict({{"redirectURL", "https://r.example.invalid"}, {"queryItems", 5}})}}),
      "redirectURL string queryItems dictionary");
  EXPECT_EQ(*report.find("configuration"),
            Value::Dict({{"redirectURL", "https://r.example.invalid"}, {"queryItems", 5}}));
  // queryItems holds the integer 5 but is asked for as a dictionary, so only redirectURL appears
  // under values.
  EXPECT_EQ(*report.find("values"), Value::Dict({{"redirectURL", "https://r.example.invalid"}}));
}

}  // namespace
