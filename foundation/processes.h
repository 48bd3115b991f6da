// Process functions every program shares: executable paths, the process table, running a tool and
// opening an application in a user's session.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

// The executable path of a process, or nullopt.
std::optional<std::string> PathForPID(pid_t pid);

// Runs the program at `launchPath` with `arguments` and waits for it. Standard output and standard
// error are captured only when the matching out-parameter is given (else the child inherits ours);
// both are drained together, so a child with much output never blocks.
//
// Returns the exit status. A child ended by a signal returns 128 + the signal number, never 0. When
// the program cannot be launched: -1 and a POSIX-domain error 22 whose underlying error holds the
// reason (ENOENT, EACCES, ...).
int RunTask(const std::string& launchPath, const std::vector<std::string>& arguments,
            std::string* standardOutput = nullptr, std::string* standardError = nullptr,
            HVError* error = nullptr);

// Calls `block` with (pid, executable path) for every process whose path can be read, in ascending
// pid order, until it returns true. Returns 0; 35 when the process list cannot be read; 12 when
// memory runs out.
int EnumerateProcesses(const std::function<bool(pid_t pid, const std::string& path)>& block);

// The first process whose executable path starts with `path`, else -1. An empty path matches
// nothing. Executable paths are canonical on this system, so a path through a symbolic link is also
// compared in its resolved form.
pid_t PIDForPath(std::string_view path);

// The system package installer daemon and launchd, found by their executables under RootPath.
pid_t InstallerDaemonPID();
pid_t LaunchdPID();

// Runs RootPath("/bin/launchctl") "asuser" <uid> RootPath("/usr/bin/open") <applicationPath>, then
// "--args" and the arguments when there are any. True on exit status 0; otherwise false with a
// POSIX-domain error 22 whose user info holds the tool's "out" and "err" texts and, when launching
// failed, the underlying error.
bool OpenApplicationAsUser(const std::string& applicationPath, uid_t uid, const std::vector<std::string>& arguments,
                           HVError* error = nullptr);
