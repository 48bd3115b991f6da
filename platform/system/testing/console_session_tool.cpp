// console-session: puts someone at the console of a root folder, or takes them away, by writing the
// root's utmp file as login and logout do. For the demo and for tests that start programs.
//
//   console-session [--root <folder>] login <user> [--line <line>]   line "console" (default) or ":N"
//   console-session [--root <folder>] logout [--line <line>]
//   console-session [--root <folder>] show                           the console user, or "nobody"
//
// Without --root the root is CORVANE_ROOT (unset: the real root).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/core/format.h"
#include "platform/system/console_sessions.h"
#include "platform/system/testing/console_session_writer.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int Usage() {
  std::fputs(
      "usage: console-session [--root <folder>] login <user> [--line <line>]\n"
      "       console-session [--root <folder>] logout [--line <line>]\n"
      "       console-session [--root <folder>] show\n",
      stderr);
  return kExitUsage;
}

int Fail(const HVError& error) {
  std::fprintf(stderr, "console-session: %s\n", error.localizedDescription().c_str());
  return kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words;
  std::string line = "console";
  for (int index = 1; index < argc; ++index) {
    std::string argument = argv[index];
    if ((argument == "--root" || argument == "--line") && index + 1 < argc) {
      std::string value = argv[++index];
      if (argument == "--line") {
        line = value;
      } else if (value.empty() || value.front() != '/') {
        std::fprintf(stderr, "console-session: the root must be an absolute path\n");
        return kExitUsage;
      } else {
        ::setenv("CORVANE_ROOT", value.c_str(), 1);
      }
    } else if (argument.starts_with("--")) {
      return Usage();
    } else {
      words.push_back(argument);
    }
  }
  if (words.empty()) return Usage();

  HVError error;
  const std::string& command = words[0];
  if (command == "login" && words.size() == 2) {
    if (!cv::system::testing::LogInConsoleSession(words[1], line, -1, 0, &error)) return Fail(error);
    return 0;
  }
  if (command == "logout" && words.size() == 1) {
    if (!cv::system::testing::LogOutConsoleSession(line, &error)) return Fail(error);
    return 0;
  }
  if (command == "show" && words.size() == 1) {
    auto user = cv::system::CopyConsoleUser(&error);
    if (!user && !error.domain().empty()) return Fail(error);
    std::puts(user ? cv::Format("%@ uid=%u gid=%u", user->name, user->uid, user->gid).c_str() : "nobody");
    return 0;
  }
  return Usage();
}
