#include "platform/system/console_user_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/core/format.h"
#include "platform/core/root_path.h"
#include "platform/runloop/run_loop.h"

namespace cv::system {

namespace {

// A folder on the way only matters when the next folder of the path comes or goes; the self events
// and IN_IGNORED (always reported) tell that a watched folder itself went away.
constexpr uint32_t kAncestorMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// In the utmp file's folder: the file created, written in place (also truncated), removed, renamed
// over or away.
constexpr uint32_t kFolderMask = kAncestorMask | IN_MODIFY | IN_DELETE | IN_MOVED_FROM;
constexpr uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// "<root>", "<root>/var", "<root>/var/run" for the utmp file "<root>/var/run/utmp".
std::vector<std::string> FoldersDownTo(std::string_view systemFolder) {
  std::string root = RootPrefix();
  std::vector<std::string> folders{root.empty() ? "/" : root};
  size_t position = 0;
  while (position < systemFolder.size()) {
    size_t start = systemFolder.find_first_not_of('/', position);
    if (start == std::string_view::npos) break;
    size_t end = std::min(systemFolder.find('/', start), systemFolder.size());
    root += "/";
    root += systemFolder.substr(start, end - start);
    folders.push_back(root);
    position = end;
  }
  return folders;
}

std::string_view LastComponent(std::string_view path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

struct ConsoleUserWatch::State : std::enable_shared_from_this<State> {
  State(std::string watchName, Callback watchCallback, int inotify)
      : name(std::move(watchName)),
        filePath(RootPath(kUtmpSystemPath)),
        fileName(LastComponent(kUtmpSystemPath)),
        folders(FoldersDownTo(kUtmpSystemPath.substr(0, kUtmpSystemPath.rfind('/')))),
        callback(std::make_shared<const Callback>(std::move(watchCallback))),
        fd(inotify) {}

  const std::string name;
  // Fixed at creation, so a later change of CORVANE_ROOT does not move the watch.
  const std::string filePath;
  const std::string fileName;
  const std::vector<std::string> folders;

  mutable std::mutex lock;  // guards everything below
  bool valid = true;
  bool scheduled = false;
  std::shared_ptr<const Callback> callback;
  int fd = -1;  // the inotify instance until the descriptor takes it over
  // Keeps the loop (and the Asio context the descriptor belongs to) alive until invalidation.
  std::shared_ptr<RunLoop> loop;
  std::optional<asio::posix::stream_descriptor> descriptor;
  // Watch descriptors of folders[0], folders[1], ... as far down as the folders exist.
  std::vector<int> watches;
  std::optional<ConsoleUser> user;

  int inotifyFd() { return descriptor ? descriptor->native_handle() : fd; }

  std::optional<ConsoleUser> readConsoleUser() const {
    auto sessions = ConsoleSessionsInFile(filePath);
    if (!sessions) return std::nullopt;
    return ConsoleUserFromSessions(*sessions);
  }

  // Watches every existing folder of the path from the top and forgets folders that are gone.
  // Adding a folder's watch before looking for the next one means a folder created in between is
  // still reported by its parent.
  bool arm(HVError* error) {
    std::vector<int> armed;
    bool ok = true;
    for (size_t depth = 0; depth < folders.size(); ++depth) {
      const uint32_t mask = depth + 1 == folders.size() ? kFolderMask : kAncestorMask;
      const int wd = ::inotify_add_watch(inotifyFd(), folders[depth].c_str(), mask);
      if (wd < 0) {
        const int code = errno;
        // A folder still to come; its parent's watch reports its arrival.
        if (depth > 0 && (code == ENOENT || code == ENOTDIR)) break;
        HVSetError(error, HVError::Posix(code, folders[depth]));
        ok = false;
        break;
      }
      armed.push_back(wd);
    }
    for (int old : watches) {
      if (std::find(armed.begin(), armed.end(), old) == armed.end()) ::inotify_rm_watch(inotifyFd(), old);
    }
    watches = std::move(armed);
    return ok;
  }

  // Reads every queued event; re-arms when the path's folders changed and reads the console user
  // when the file may have. True when the console user is not the one last seen.
  bool drainEvents() {
    bool rearm = false;
    bool reread = false;
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      const ssize_t count = ::read(inotifyFd(), buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;  // EAGAIN: drained
      for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= count;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          rearm = reread = true;
          continue;
        }
        auto found = std::find(watches.begin(), watches.end(), event->wd);
        if (found == watches.end()) continue;  // a folder already dropped
        const size_t depth = static_cast<size_t>(found - watches.begin());
        if (event->mask & kSelfEvents) {
          rearm = reread = true;
          continue;
        }
        const std::string_view entry = event->len ? std::string_view(event->name, ::strnlen(event->name, event->len))
                                                  : std::string_view();
        if (depth + 1 < folders.size()) {
          if (entry == LastComponent(folders[depth + 1])) rearm = reread = true;
        } else if (entry == fileName) {
          reread = true;
        }
      }
    }
    if (rearm) arm(nullptr);
    if (!reread) return false;
    auto current = readConsoleUser();
    if (current == user) return false;
    user = std::move(current);
    return true;
  }

  void waitForEvents() {
    descriptor->async_wait(asio::posix::descriptor_base::wait_read,
                           [self = shared_from_this()](const std::error_code& error) { self->onReadable(error); });
  }

  void onReadable(const std::error_code& error) {
    std::shared_ptr<const Callback> notify;
    std::optional<ConsoleUser> changedTo;
    {
      std::lock_guard guard(lock);
      if (!valid || !descriptor || error) return;
      if (drainEvents()) {
        notify = callback;
        changedTo = user;
      } else {
        waitForEvents();
        return;
      }
    }
    // Outside the lock: the callback may invalidate or read the watch.
    (*notify)(changedTo);
    std::lock_guard guard(lock);
    if (valid && descriptor) waitForEvents();
  }
};

ConsoleUserWatch::ConsoleUserWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<ConsoleUserWatch> ConsoleUserWatch::Create(std::string name, Callback callback, HVError* error) {
  if (!callback) {
    HVSetError(error, HVError::WithDescription(std::string(kHVPOSIXErrorDomain), EINVAL,
                                               Format("Console-user watch %@ has no callback", name)));
    return nullptr;
  }
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    HVSetError(error, HVError::Posix(errno));
    return nullptr;
  }
  auto state = std::make_shared<State>(std::move(name), std::move(callback), fd);
  std::lock_guard guard(state->lock);
  if (!state->arm(error)) {
    ::close(state->fd);
    state->fd = -1;
    state->valid = false;
    return nullptr;
  }
  // Read after the watches are in place, so a change from here on is an event.
  state->user = state->readConsoleUser();
  return std::unique_ptr<ConsoleUserWatch>(new ConsoleUserWatch(state));
}

ConsoleUserWatch::~ConsoleUserWatch() { invalidate(); }

bool ConsoleUserWatch::scheduleOn(RunLoop& loop, HVError* error) {
  std::lock_guard guard(state_->lock);
  if (!state_->valid || state_->scheduled) {
    HVSetError(error, HVError::WithDescription(std::string(kHVPOSIXErrorDomain), EINVAL,
                                               Format("Console-user watch %@ is %@", state_->name,
                                                      state_->valid ? "already scheduled" : "invalid")));
    return false;
  }
  state_->descriptor.emplace(loop.context());
  std::error_code assignError;
  state_->descriptor->assign(state_->fd, assignError);
  if (assignError) {
    state_->descriptor.reset();
    HVSetError(error, HVError::Posix(assignError.value()));
    return false;
  }
  state_->fd = -1;
  state_->loop = loop.shared_from_this();
  state_->scheduled = true;
  state_->waitForEvents();
  return true;
}

void ConsoleUserWatch::invalidate() {
  // Released after the lock: dropping the last reference to either may run arbitrary code.
  std::shared_ptr<const Callback> callback;
  std::shared_ptr<RunLoop> loop;
  {
    std::lock_guard guard(state_->lock);
    if (!state_->valid) return;
    state_->valid = false;
    if (state_->descriptor) {
      // Closing cancels the pending wait; its handler sees the watch invalid and ends.
      std::error_code ignored;
      state_->descriptor->close(ignored);
      state_->descriptor.reset();
    } else if (state_->fd >= 0) {
      ::close(state_->fd);
    }
    state_->fd = -1;
    state_->watches.clear();
    callback = std::move(state_->callback);
    loop = std::move(state_->loop);
  }
}

bool ConsoleUserWatch::isValid() const {
  std::lock_guard guard(state_->lock);
  return state_->valid;
}

const std::string& ConsoleUserWatch::name() const { return state_->name; }

std::optional<ConsoleUser> ConsoleUserWatch::consoleUser() const {
  std::lock_guard guard(state_->lock);
  return state_->user;
}

std::string Describe(const ConsoleUserWatch& watch) {
  return Format("<ConsoleUserWatch %@ user=%@%@>", watch.name(), watch.consoleUser(),
                watch.isValid() ? "" : " invalid");
}

}  // namespace cv::system
