/*
 * Checks a named service in as a Unix socket and hands each incoming connection to a delegate.
 * resume() prepares the domain folder, takes an exclusive lock file, binds a socket under a
 * staging name, renames it into place and posts the descriptor to the I/O thread. There the shared
 * State accepts in a loop, reads each peer's identity and queues a decision on the listener's
 * serial queue, where the delegate or handler runs on a snapshot taken under the lock.
 * invalidate() drops the delegate, removes the socket only if it is still the one this listener
 * made, and closes the acceptor on the I/O thread.
 */
#include "platform/xpc/listener.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/core/format.h"
#include "platform/fs/files.h"
#include "platform/runloop/serial_queue.h"
#include "platform/xpc/connection_core.h"
#include "platform/xpc/io_thread.h"
#include "platform/xpc/log.h"

namespace cv::xpc {

namespace {

using asio::local::stream_protocol;

// Connections waiting for the delegate beyond this are closed at once: a local flood cannot pile
// up descriptors and memory behind a slow delegate.
constexpr size_t kMaxAwaitingDecision = 256;

// Always returns false so callers can write `return Fail(...)`; a non-empty description is stored
// as the error's localized description.
bool Fail(HVError* error, int code, const std::string& path, std::string description = {}) {
  HVError failure = HVError::Posix(code, path);
  if (!description.empty()) failure.userInfo()[std::string(kHVLocalizedDescriptionKey)] = std::move(description);
  HVSetError(error, std::move(failure));
  return false;
}

// Everything before the last slash: "/a/b/c.sock" gives "/a/b"; with no slash rfind yields npos
// and the whole path comes back.
std::string ParentFolder(const std::string& path) { return path.substr(0, path.rfind('/')); }

// A folder that only its owner (root or us) can write to, so nobody else can put a socket in it.
bool CheckFolder(const std::string& folder, mode_t mode, HVError* error) {
  struct stat info {};
  // lstat does not follow links, so a symlink at the folder's path fails the directory check
  // instead of being trusted as the folder.
  if (::lstat(folder.c_str(), &info) != 0) return Fail(error, errno, folder);
  if (!S_ISDIR(info.st_mode)) return Fail(error, ENOTDIR, folder);
  const uid_t self = ::geteuid();
  // Only a folder owned by this process's effective user or by root is accepted.
  if (info.st_uid != self && info.st_uid != 0) {
    return Fail(error, EPERM, folder, Format("The service folder %@ belongs to uid %u.", folder, info.st_uid));
  }
  if ((info.st_mode & 07777) != mode) {
    // A wrong mode is repaired only on a folder we own; a root-owned folder with the wrong mode
    // fails unless we are root ourselves.
    if (info.st_uid != self || ::chmod(folder.c_str(), mode) != 0) {
      return Fail(error, EPERM, folder, Format("The service folder %@ has mode %o.", folder, info.st_mode & 07777));
    }
  }
  return true;
}

bool MakeFolder(const std::string& folder, mode_t mode, HVError* error) {
  // An existing folder is tolerated because it then goes through the same owner and mode checks as
  // a new one.
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return Fail(error, errno, folder);
  return CheckFolder(folder, mode, error);
}

// The system domain's folder (root, 0755) with the shared parent of the user domains (sticky,
// like /tmp, so each user can create a folder of their own in it); or a user's folder (0700).
bool PrepareDomainFolder(const std::string& folder, bool system, HVError* error) {
  const std::string systemFolder = SystemDomainFolder();
  if (system) {
    // Missing parents are created 0755; only the domain folder itself is then checked for owner
    // and mode.
    if (!fs::CreateDirectories(ParentFolder(systemFolder), 0755, error)) return false;
    if (!MakeFolder(systemFolder, 0755, error)) return false;
    if (::geteuid() == 0) {
      const std::string users = systemFolder + "/user";
      // mkdir's mode is reduced by the umask, so chmod sets the sticky, world-writable bits
      // explicitly; a failure here is ignored and the system listener still starts.
      if (::mkdir(users.c_str(), 01777) == 0 || errno == EEXIST) (void)::chmod(users.c_str(), 01777);
    }
    return true;
  }
  // A user domain never creates its parent: it must already exist, be owned by root and carry all
  // of 01777, which only a root listener sets up.
  const std::string users = ParentFolder(folder);
  struct stat info {};
  if (::lstat(users.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0 ||
      (info.st_mode & 01777) != 01777) {
    return Fail(error, EACCES, users, Format("The user domains' folder %@ is not set up.", users));
  }
  return MakeFolder(folder, 0700, error);
}

bool FillAddress(const std::string& path, sockaddr_un& address, HVError* error) {
  address = {};
  address.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating NUL, so a path whose length equals the array
  // size is already too long.
  if (path.size() >= sizeof address.sun_path) return Fail(error, ENAMETOOLONG, path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

// Owned through shared_ptr by the Listener, queued decisions and I/O callbacks, so it can outlive
// the Listener; owner points back only while valid.
struct Listener::State : std::enable_shared_from_this<State> {
  State(std::string serviceName, Options serviceOptions)
      : service(std::move(serviceName)), options(serviceOptions), queue("xpc.listener." + service) {}

  const std::string service;
  const Options options;
  SerialQueue queue;  // the delegate's calls
  // Incremented on the I/O thread and decremented on the queue, hence atomic; counts connections
  // queued but not yet decided.
  std::atomic<size_t> awaitingDecision{0};

  std::mutex lock;  // guards the fields below
  Listener* owner = nullptr;
  bool resumed = false;
  bool valid = true;
  std::shared_ptr<ListenerDelegate> delegate;
  AcceptHandler handler;
  std::string path;
  // Held open from resume() to invalidate(), so the flock on it marks the service as taken for
  // that whole time.
  int lockFd = -1;
  // Device and inode of the socket renamed into place, so invalidate() removes only that file and
  // not one put there later.
  dev_t device = 0;
  ino_t inode = 0;
  // Set once so an overload is logged a single time per listener rather than once per dropped
  // connection.
  bool loggedOverload = false;

  // I/O thread only.
  std::optional<stream_protocol::acceptor> acceptor;
  // Created on the first accept failure and reused for later retries.
  std::optional<asio::steady_timer> retryTimer;

  void ioAccept();
  void ioAccepted(const std::error_code& error, stream_protocol::socket socket);
  void decide(const std::shared_ptr<detail::Core>& core);
};

void Listener::State::ioAccept() {
  // invalidate() resets the acceptor on this thread, which ends the accept loop.
  if (!acceptor) return;
  // The captured shared pointer keeps State alive while an accept is pending, even after the
  // Listener is gone.
  acceptor->async_accept([self = shared_from_this()](const std::error_code& error, stream_protocol::socket socket) {
    self->ioAccepted(error, std::move(socket));
  });
}

void Listener::State::ioAccepted(const std::error_code& error, stream_protocol::socket socket) {
  if (!acceptor) return;
  if (error) {
    // Closing the acceptor in invalidate() aborts the pending accept; that ends the loop quietly
    // instead of scheduling a retry.
    if (error == asio::error::operation_aborted) return;
    // Out of descriptors or memory: pause instead of spinning on the same failure.
    detail::Log(Format("Listener %@ cannot accept: %@", service, error.message()));
    if (!retryTimer) retryTimer.emplace(detail::IOContext());
    retryTimer->expires_after(std::chrono::milliseconds(100));
    retryTimer->async_wait([self = shared_from_this()](const std::error_code& timerError) {
      // A cancelled timer reports an error, so an invalidated listener does not start accepting
      // again.
      if (!timerError) self->ioAccept();
    });
    return;
  }
  // Over the limit nothing takes the socket, so it is closed when it goes out of scope at the end
  // of this function.
  if (awaitingDecision.load() >= kMaxAwaitingDecision) {
    std::lock_guard guard(lock);
    if (!loggedOverload) {
      loggedOverload = true;
      detail::Log(Format("Listener %@ is dropping connections: %lu await a decision", service, kMaxAwaitingDecision));
    }
  } else {
    HVError identityError;
    auto identity = detail::ReadPeerIdentity(socket.native_handle(), &identityError);
    // A peer whose identity cannot be read is dropped the same way, by letting the socket go out
    // of scope.
    if (identity) {
      auto core = detail::Core::MakeAccepted(service, std::move(socket), std::move(*identity));
      // Counted before queuing so the limit covers decisions still waiting in the queue, and
      // released only after the decision is made.
      awaitingDecision.fetch_add(1);
      queue.async([self = shared_from_this(), core] {
        self->decide(core);
        self->awaitingDecision.fetch_sub(1);
      });
    }
  }
  // Reached after a dropped or a queued connection alike, so the listener keeps accepting.
  ioAccept();
}

void Listener::State::decide(const std::shared_ptr<detail::Core>& core) {
  Listener* listener = nullptr;
  std::shared_ptr<ListenerDelegate> currentDelegate;
  AcceptHandler currentHandler;
  {
    std::lock_guard guard(lock);
    if (valid) {
      listener = owner;
      currentDelegate = delegate;
      currentHandler = handler;
    }
  }
  bool accepted = false;
  // With the listener invalidated, or neither delegate nor handler set, accepted stays false and
  // the connection is refused.
  if (listener && (currentDelegate || currentHandler)) {
    Connection connection = Listener::Wrap(core->link());
    // The setters clear the other field, so at most one of the two is set here.
    accepted = currentDelegate ? currentDelegate->shouldAcceptNewConnection(*listener, connection)
                               : currentHandler(*listener, connection);
  }
  // Every queued connection gets a decision, true or false.
  core->decide(accepted);
}

Connection Listener::Wrap(std::shared_ptr<detail::Link> link) { return Connection(std::move(link)); }

Listener::Listener(std::string machServiceName, Options options)
    : state_(std::make_shared<State>(std::move(machServiceName), options)) {
  // Cleared by invalidate(), after which decide() treats pending connections as refused.
  state_->owner = this;
}

Listener::~Listener() {
  // Invalidating first clears owner, so decisions still in the queue no longer reach this object.
  invalidate();
  // A delegate call under way uses this object; wait for it unless it is the caller.
  if (!state_->queue.isCurrent()) state_->queue.sync([] {});
}

const std::string& Listener::serviceName() const { return state_->service; }

std::string Listener::socketPath() const {
  std::lock_guard guard(state_->lock);
  return state_->path;
}

void Listener::setDelegate(std::shared_ptr<ListenerDelegate> delegate) {
  std::unique_lock guard(state_->lock);
  if (!state_->valid) return;
  // The old delegate ends up in the parameter and is destroyed when the function returns, after
  // the lock is released.
  std::swap(state_->delegate, delegate);
  state_->handler = nullptr;
  guard.unlock();
}

void Listener::setDelegate(AcceptHandler handler) {
  std::unique_lock guard(state_->lock);
  if (!state_->valid) return;
  std::swap(state_->handler, handler);
  state_->delegate = nullptr;
  guard.unlock();
}

bool Listener::resume(HVError* error) {
  State& state = *state_;
  std::lock_guard guard(state.lock);
  // An invalidated listener cannot be resumed; a second resume() of a live one succeeds without
  // doing anything.
  if (!state.valid) return Fail(error, EINVAL, {}, "The listener was invalidated.");
  if (state.resumed) return true;
  if (!IsValidServiceName(state.service)) {
    return Fail(error, EINVAL, {}, Format("\"%@\" is not a valid service name.", state.service));
  }
  const uid_t euid = ::geteuid();
  // Root always checks in in the system domain, whatever the options.
  const bool system = euid == 0 || HasOption(state.options, Options::Privileged);
  const std::string path = ListenerSocketPath(state.service, state.options, euid);
  const std::string staging = path + ".new";
  sockaddr_un address;
  // The staging name is the longer of the two, so checking its length also covers the final path.
  if (!FillAddress(staging, address, error)) return false;
  if (!PrepareDomainFolder(ParentFolder(path), system, error)) return false;

  // The lock lives as long as the listener (and dies with its process), so a socket whose lock
  // we hold is stale whoever made it.
  const std::string lockPath = path + ".lock";
  // O_NOFOLLOW makes open fail if the lock path is a symbolic link.
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return Fail(error, errno, lockPath);
  // LOCK_NB fails at once when another live listener holds the lock; that case is reported as
  // EADDRINUSE, other errors as they are.
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    int code = errno == EWOULDBLOCK ? EADDRINUSE : errno;
    ::close(lockFd);
    return Fail(error, code, path,
                code == EADDRINUSE ? Format("Service %@ already has a listener.", state.service) : std::string());
  }

  // Bound and listening under a staging name first, then renamed over whatever was left at the
  // path, so clients never find the name missing or half made.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Undoes everything taken so far, the descriptor, staging file and lock, then returns false
  // through Fail.
  auto abandon = [&](int code, const std::string& where) {
    if (fd >= 0) ::close(fd);
    ::unlink(staging.c_str());
    ::close(lockFd);
    return Fail(error, code, where);
  };
  if (fd < 0) return abandon(errno, path);
  ::unlink(staging.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return abandon(errno, staging);
  // The system domain is open to every local user; the delegate decides who is served.
  if (::chmod(staging.c_str(), system ? 0666 : 0600) != 0) return abandon(errno, staging);
  if (::listen(fd, SOMAXCONN) != 0) return abandon(errno, staging);
  // rename replaces a stale socket at the path in one step, so clients find either the old file or
  // the new listening one.
  if (::rename(staging.c_str(), path.c_str()) != 0) return abandon(errno, path);
  struct stat info {};
  // The identity is read after the rename, from the final path that invalidate() will compare
  // against.
  if (::stat(path.c_str(), &info) != 0) return abandon(errno, path);

  state.path = path;
  state.lockFd = lockFd;
  state.device = info.st_dev;
  state.inode = info.st_ino;
  state.resumed = true;
  // From here the descriptor belongs to the I/O thread.
  detail::PostToIOThread([self = state_, fd] {
    self->acceptor.emplace(detail::IOContext());
    std::error_code assignError;
    self->acceptor->assign(stream_protocol(), fd, assignError);
    if (assignError) {
      ::close(fd);
      self->acceptor.reset();
      detail::Log(Format("Listener %@ cannot accept: %@", self->service, assignError.message()));
      return;
    }
    bool stillValid;
    {
      std::lock_guard validGuard(self->lock);
      stillValid = self->valid;
    }
    if (stillValid) {
      self->ioAccept();
    } else {
      self->acceptor.reset();
    }
  });
  return true;
}

void Listener::invalidate() {
  State& state = *state_;
  std::shared_ptr<ListenerDelegate> delegate;
  AcceptHandler handler;
  {
    std::lock_guard guard(state.lock);
    // Repeated calls, including the one from the destructor, return here.
    if (!state.valid) return;
    state.valid = false;
    state.owner = nullptr;
    // Moved out under the lock and destroyed after it is released, when these locals go out of
    // scope.
    delegate.swap(state.delegate);
    handler.swap(state.handler);
    if (state.resumed) {
      // Only our own socket is removed: the lock is still held, so nobody has replaced it.
      struct stat info {};
      // A socket at the path with another device or inode is not ours and is left in place.
      if (::lstat(state.path.c_str(), &info) == 0 && info.st_dev == state.device && info.st_ino == state.inode) {
        ::unlink(state.path.c_str());
      }
      ::close(state.lockFd);
      state.lockFd = -1;
    }
  }
  // The acceptor and timer are only touched on the I/O thread, so closing them is posted; closing
  // aborts the pending accept.
  detail::PostToIOThread([self = state_] {
    if (!self->acceptor) return;
    std::error_code ignored;
    self->acceptor->close(ignored);
    self->acceptor.reset();
    if (self->retryTimer) self->retryTimer->cancel();
  });
}

}  // namespace cv::xpc
