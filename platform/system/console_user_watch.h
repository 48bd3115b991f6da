// What the platform's dynamic store with the console-user key gives a program: a callback on a run
// loop whenever the console user (CopyConsoleUser: name, uid, gid) changes.
//
// The utmp file is watched with inotify on its folder, so a file created late, replaced by rename,
// written in place, truncated or removed is all noticed; writes that leave the console user as it
// was call nobody. Folders of the path that do not exist yet are waited for: every existing folder
// from the root (CORVANE_ROOT, else "/") down to the utmp file's folder is watched, and deeper ones
// join as they appear (and leave when removed or renamed away). Only the root folder itself must
// exist when the watch is created.
//
// The inotify descriptor is read by the run loop the watch is scheduled on; the watch has no thread
// of its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/error.h"
#include "platform/system/console_sessions.h"

namespace cv {
class RunLoop;
}

namespace cv::system {

class ConsoleUserWatch {
 public:
  // Receives the new console user (nullopt: nobody at the console, or the utmp file unreadable).
  using Callback = std::function<void(const std::optional<ConsoleUser>& user)>;

  // Starts watching at once; changes seen before scheduleOn are reported when the loop first reads.
  // nullptr with an error when the callback is empty, inotify is unavailable or the root folder
  // cannot be watched. `name` identifies the watch in descriptions.
  static std::unique_ptr<ConsoleUserWatch> Create(std::string name, Callback callback, HVError* error = nullptr);

  // Invalidates.
  ~ConsoleUserWatch();
  ConsoleUserWatch(const ConsoleUserWatch&) = delete;
  ConsoleUserWatch& operator=(const ConsoleUserWatch&) = delete;

  // Callbacks run on `loop`'s thread from now on. From any thread. False (with an error) when the
  // watch is invalid, already scheduled, or the loop cannot take the descriptor.
  bool scheduleOn(RunLoop& loop, HVError* error = nullptr);

  // Stops watching for good, closes the descriptor and releases the callback. From any thread; on
  // the loop's thread (also from inside the callback) no callback starts once it returns, from
  // another thread a callback already under way finishes.
  void invalidate();
  bool isValid() const;

  const std::string& name() const;
  // The console user as last seen by the watch.
  std::optional<ConsoleUser> consoleUser() const;

 private:
  struct State;
  explicit ConsoleUserWatch(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

std::string Describe(const ConsoleUserWatch& watch);

}  // namespace cv::system
