/*
 * Tests Defaults on a real file system: each test points CORVANE_ROOT at a fresh temporary
 * directory so that path() resolves inside it, and helpers write or read the domain's plist
 * directly to act as another process. The cases cover registered fallbacks, typed getter
 * conversions, XML output with mode 0644, writes on destruction, picking up outside edits, per-key
 * merging, damaged files, refused values and domains, and concurrent threads and forked processes.
 */
#include "platform/defaults/defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/root_path.h"
#include "platform/fs/files.h"
#include "platform/serialization/property_list.h"

namespace cv {
namespace {

constexpr const char* kDomain = "com.corvane.agent";

// Each test gets a root of its own under CORVANE_ROOT.
class DefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/corvane-defaults-test.XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so name then holds the created directory.
    ASSERT_NE(::mkdtemp(name), nullptr);
    root_ = name;
    // The earlier value is kept so that TearDown can restore it instead of unsetting it.
    if (const char* previous = std::getenv("CORVANE_ROOT")) previous_ = previous;
    ::setenv("CORVANE_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    if (previous_) {
      ::setenv("CORVANE_ROOT", previous_->c_str(), 1);
    } else {
      ::unsetenv("CORVANE_ROOT");
    }
    // Removes the whole temporary root, including any preferences written during the test.
    std::filesystem::remove_all(root_);
  }

  std::string file() const { return root_ + "/Library/Preferences/" + kDomain + ".plist"; }

  // What another process would do: write the file directly.
  void WriteFileBehindTheBack(const Value& contents) {
    ASSERT_TRUE(fs::CreateDirectories(root_ + "/Library/Preferences"));
    ASSERT_TRUE(plist::WriteFile(file(), contents));
  }

  Value FileContents() {
    auto value = plist::ReadFile(file());
    return value ? *value : Value();
  }

  std::string root_;
  std::optional<std::string> previous_;
};

TEST_F(DefaultsTest, PathLivesUnderTheRoot) {
  Defaults defaults(kDomain);
  EXPECT_EQ(defaults.domain(), kDomain);
  EXPECT_EQ(defaults.path(), file());
}

TEST_F(DefaultsTest, RegisteredDefaultsAreTheFallback) {
  Defaults defaults(kDomain);
  defaults.registerDefaults({{"com.corvane.timer-crashes", 1800}, {"com.corvane.retries-crashes", 2}});
  defaults.registerDefaults({{"com.corvane.retries-crashes", 3}});  // a later registration wins
  EXPECT_EQ(defaults.integerForKey("com.corvane.timer-crashes"), 1800);
  EXPECT_EQ(defaults.integerForKey("com.corvane.retries-crashes"), 3);
  EXPECT_EQ(defaults.objectForKey("com.corvane.boot-time"), std::nullopt);

  defaults.setInteger(60, "com.corvane.timer-crashes");
  EXPECT_EQ(defaults.integerForKey("com.corvane.timer-crashes"), 60);
  defaults.removeObject("com.corvane.timer-crashes");
  // The pending removal makes lookupLocked fall through to the registered 1800.
  EXPECT_EQ(defaults.integerForKey("com.corvane.timer-crashes"), 1800);  // the default shows again

  // Registered values are never written.
  ASSERT_TRUE(defaults.synchronize());
  // Removing a key that was never on disk leaves the merge equal to the empty read, so nothing is
  // written and the file does not exist; FileContents then gives null, whose find is nullptr.
  EXPECT_FALSE(FileContents().find("com.corvane.retries-crashes"));
  // Both registered values still show, with timer-crashes back at 1800 after its removal.
  EXPECT_EQ(defaults.dictionaryRepresentation(),
            (Dictionary{{"com.corvane.timer-crashes", 1800}, {"com.corvane.retries-crashes", 3}}));
}

TEST_F(DefaultsTest, TypedGettersConvertAsThePlatformDoes) {
  Defaults defaults(kDomain);
  defaults.registerDefaults({
      {"int", 42},
      {"real", 2.75},
      {"yes", true},
      {"numeric text", " 17 apples"},
      {"real text", "2.5e1"},
      {"yes text", "YES"},
      {"true text", "true"},
      {"digit text", "007"},
      {"no text", "no"},
      {"zero text", "0"},
      {"dict", Value::Dict({{"a", 1}})},
      {"list", Value::List({1})},
      {"data", Data{1}},
  });
  struct Case {
    const char* key;
    int64_t integer;
    double real;
    bool boolean;
    std::optional<std::string> text;
  };
  // Traced through the getters: "real" 2.75 truncates to 2; "real text" gives 2 through strtoll
  // but 25 through strtod; "yes text" has no leading number, so its integer is 0 though it is
  // true; "digit text" skips its zeros to reach 7; texts come back unchanged, leading space
  // included.
  const Case cases[] = {
      {"int", 42, 42.0, true, "42"},
      {"real", 2, 2.75, true, "2.75"},
      {"yes", 1, 1.0, true, "1"},
      {"numeric text", 17, 17.0, true, " 17 apples"},
      {"real text", 2, 25.0, true, "2.5e1"},
      {"yes text", 0, 0.0, true, "YES"},
      {"true text", 0, 0.0, true, "true"},
      {"digit text", 7, 7.0, true, "007"},
      {"no text", 0, 0.0, false, "no"},
      {"zero text", 0, 0.0, false, "0"},
      {"dict", 0, 0.0, false, std::nullopt},
      {"list", 0, 0.0, false, std::nullopt},
      {"data", 0, 0.0, false, std::nullopt},
      {"missing", 0, 0.0, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(defaults.integerForKey(c.key), c.integer);
    EXPECT_EQ(defaults.doubleForKey(c.key), c.real);
    EXPECT_EQ(defaults.boolForKey(c.key), c.boolean);
    EXPECT_EQ(defaults.stringForKey(c.key), c.text);
  }
  EXPECT_EQ(defaults.dictionaryForKey("dict"), (Dictionary{{"a", 1}}));
  EXPECT_EQ(defaults.dictionaryForKey("list"), std::nullopt);
  EXPECT_EQ(defaults.arrayForKey("list"), (Array{1}));
  EXPECT_EQ(defaults.arrayForKey("dict"), std::nullopt);
}

TEST_F(DefaultsTest, SynchronizeWritesAnXMLPropertyListAtomically) {
  {
    Defaults defaults(kDomain);
    defaults.setInteger(1700000000, "com.corvane.boot-time");
    defaults.setBool(true, "HockeyTelemetry");
    defaults.setDouble(0.5, "ratio");
    ASSERT_TRUE(defaults.setObject(Value::Dict({{"nested", Value::List({"x"})}}), "dict"));
    // Setters only record pending changes.
    EXPECT_FALSE(std::filesystem::exists(file()));  // nothing written before synchronize
    HVError error;
    ASSERT_TRUE(defaults.synchronize(&error)) << Describe(error);
  }
  // The instance is gone by now; its destructor found nothing pending, so the file holds exactly
  // what synchronize wrote.
  auto text = fs::ReadTextFile(file());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
  EXPECT_EQ(FileContents(), Value::Dict({{"com.corvane.boot-time", 1700000000},
                                         {"HockeyTelemetry", true},
                                         {"ratio", 0.5},
                                         {"dict", Value::Dict({{"nested", Value::List({"x"})}})}}));
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // The mask drops the file-type bits and leaves the permissions set by kFileMode.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // Only the file itself in the folder: no temporary or lock files left behind.
  size_t entries = 0;
  // The lock is taken on the folder itself, so the plist should be its only entry.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(root_ + "/Library/Preferences")) ++entries;
  EXPECT_EQ(entries, 1u);

  // A new instance (a restarted daemon) reads it back.
  Defaults again(kDomain);
  EXPECT_EQ(again.integerForKey("com.corvane.boot-time"), 1700000000);
  EXPECT_TRUE(again.boolForKey("HockeyTelemetry"));
}

TEST_F(DefaultsTest, PendingChangesAreWrittenWhenTheInstanceGoes) {
  {
    Defaults defaults(kDomain);
    defaults.setInteger(5, "com.corvane.timer-ping");
  }
  // The destructor's synchronize alone created this file.
  EXPECT_EQ(FileContents(), Value::Dict({{"com.corvane.timer-ping", 5}}));
}

TEST_F(DefaultsTest, ChangesOnDiskAreSeenWithoutSynchronize) {
  Defaults defaults(kDomain);
  EXPECT_EQ(defaults.objectForKey("a"), std::nullopt);
  WriteFileBehindTheBack(Value::Dict({{"a", 1}, {"b", "x"}}));
  // The outside write changed the file's stamp, so this lookup reparses it.
  EXPECT_EQ(defaults.integerForKey("a"), 1);
  WriteFileBehindTheBack(Value::Dict({{"a", 2}}));
  EXPECT_EQ(defaults.integerForKey("a"), 2);
  // A reload replaces stored_ entirely, so "b", dropped by the outside write, is gone.
  EXPECT_EQ(defaults.objectForKey("b"), std::nullopt);
  // This process's own pending change hides the file's value until it is written.
  defaults.setInteger(3, "a");
  WriteFileBehindTheBack(Value::Dict({{"a", 4}}));
  // The pending 3 outranks the file's 4 in lookupLocked.
  EXPECT_EQ(defaults.integerForKey("a"), 3);
}

TEST_F(DefaultsTest, SynchronizeMergesPerKey) {
  WriteFileBehindTheBack(Value::Dict({{"mine", "old"}, {"theirs", "old"}, {"removed by them", 1}, {"removed by me", 1}}));
  Defaults defaults(kDomain);
  ASSERT_EQ(defaults.stringForKey("theirs"), "old");
  defaults.setObject("new", "mine");
  defaults.removeObject("removed by me");
  defaults.setObject("added", "added by me");

  // Meanwhile another process changes the file.
  WriteFileBehindTheBack(Value::Dict({{"mine", "theirs too"}, {"theirs", "new"}, {"removed by me", 1}, {"fresh", 7}}));

  // The file now holds the second outside write; "mine" and "added by me" take this process's
  // values, "removed by me" is erased, "theirs" and "fresh" keep the file's values, and "removed
  // by them" stays gone because this process never touched it.
  ASSERT_TRUE(defaults.synchronize());
  const Value expected = Value::Dict({{"mine", "new"},        // touched here: this process wins
                                      {"theirs", "new"},      // untouched: the file wins
                                      {"fresh", 7},           // added elsewhere: kept
                                      {"added by me", "added"}});
  EXPECT_EQ(FileContents(), expected);
  // After the write stored_ is the merged result, so the representation matches the file.
  EXPECT_EQ(Value(defaults.dictionaryRepresentation()), expected);

  // Once written, a key is no longer "touched": a later outside change to it is taken.
  WriteFileBehindTheBack(Value::Dict({{"mine", "changed later"}}));
  ASSERT_TRUE(defaults.synchronize());
  EXPECT_EQ(defaults.stringForKey("mine"), "changed later");
  // With changes_ empty, synchronize only re-reads, so the outside value stays.
  EXPECT_EQ(FileContents(), Value::Dict({{"mine", "changed later"}}));  // nothing to write: untouched
}

TEST_F(DefaultsTest, DamagedFilesAreReplacedNotFatal) {
  ASSERT_TRUE(fs::CreateDirectories(root_ + "/Library/Preferences"));
  // Truncated XML, a root that is an array, and unparsable binary content: each is read as an
  // empty domain.
  for (const char* content : {"<plist><dict><key>", "<plist><array/></plist>", "bplist00 garbage"}) {
    SCOPED_TRACE(content);
    ASSERT_TRUE(fs::WriteFileAtomically(file(), std::string_view(content), 0644));
    Defaults defaults(kDomain);
    defaults.registerDefaults({{"fallback", 1}});
    EXPECT_EQ(defaults.integerForKey("fallback"), 1);
    defaults.setInteger(2, "value");
    ASSERT_TRUE(defaults.synchronize());
    // The damaged content is dropped, and the registered fallback is never written, leaving only
    // this process's key.
    EXPECT_EQ(FileContents(), Value::Dict({{"value", 2}}));
  }
}

TEST_F(DefaultsTest, UnwritableValuesAndDomainsAreRefused) {
  Defaults defaults(kDomain);
  HVError error;
  // A dictionary holding null and a string with an invalid UTF-8 byte both fail the XML
  // serialization check in setObject, so neither is recorded.
  EXPECT_FALSE(defaults.setObject(Value::Dict({{"a", Value()}}), "bad", &error));
  EXPECT_FALSE(defaults.setObject(Value(std::string("\xff")), "bad", &error));
  EXPECT_EQ(defaults.objectForKey("bad"), std::nullopt);
  defaults.setObject(1, "good");
  EXPECT_TRUE(defaults.setObject(Value(), "good"));  // null removes
  EXPECT_EQ(defaults.objectForKey("good"), std::nullopt);

  // Each domain fails validDomain, so setters and getters still work on pending changes, but
  // synchronize refuses with EINVAL before it touches the disk.
  for (const char* domain : {"", ".", "..", "../../etc/passwd", "a/b"}) {
    SCOPED_TRACE(domain);
    Defaults bad(domain);
    bad.setInteger(1, "key");
    EXPECT_EQ(bad.integerForKey("key"), 1);  // still usable in memory
    EXPECT_FALSE(bad.synchronize(&error));
    EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, EINVAL));
  }
  // Neither the domain with ".." nor "a/b" created anything under the root.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/etc"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/Library/Preferences/a"));
}

TEST_F(DefaultsTest, ConcurrentThreadsKeepEveryKey) {
  Defaults defaults(kDomain);
  std::vector<std::thread> threads;
  // 4 threads each add 50 keys of their own, 200 in all, and synchronize every tenth round while
  // the other threads set, read and build representations at the same time.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&defaults, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string key = "thread-" + std::to_string(t) + "-" + std::to_string(i);
        defaults.setInteger(i, key);
        EXPECT_EQ(defaults.integerForKey(key), i);
        if (i % 10 == 0) {
          EXPECT_TRUE(defaults.synchronize());
        }
        (void)defaults.dictionaryRepresentation();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(defaults.synchronize());
  // Every key survives, whichever thread's synchronize wrote it.
  EXPECT_EQ(FileContents().size(), 200u);
}

TEST_F(DefaultsTest, ConcurrentProcessesLoseNoWrites) {
  // Each process adds its own keys and synchronises after each one; a merge that is not guarded
  // by the lock would drop keys written between another process's read and write.
  constexpr int kProcesses = 6;
  constexpr int kRounds = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child reports through its exit status whether every synchronize succeeded; _exit skips
      // the atexit handlers it inherited from the parent.
      bool ok = true;
      Defaults defaults(kDomain);
      for (int i = 0; i < kRounds; ++i) {
        defaults.setInteger(i, "process-" + std::to_string(p) + "-" + std::to_string(i));
        ok = defaults.synchronize() && ok;
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Each of the 6 processes wrote 15 keys of its own, so the file must hold all 90.
  EXPECT_EQ(FileContents().size(), static_cast<size_t>(kProcesses * kRounds));
  Defaults reader(kDomain);
  // Process 3's last round (i = 14) wrote the value 14.
  EXPECT_EQ(reader.integerForKey("process-3-14"), 14);
}

}  // namespace
}  // namespace cv
