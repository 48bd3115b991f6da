/*
 * Serves the launchd control socket from inside the daemon's poll loop without blocking. The loop
 * calls collect for the descriptors to watch and dispatch with poll's results; dispatch writes
 * queued output, reads and decodes requests, and accepts new clients last. Each decoded request
 * goes through handle, which checks the peer's credentials for commands that change jobs, asks the
 * supervisor and queues an encoded answer through reply. Connections are keyed by an id that only
 * grows, so a late answer, as for a removal, reaches the client that asked or nobody.
 */
#include "platform/launchd/control_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/core/format.h"
#include "platform/launchd/job.h"

namespace cv::launchd {

namespace {

// Clients past this count are closed right after accept, without a reply.
constexpr size_t kMaxConnections = 256;
// 8 << 20 is 8 MiB of unsent replies per client; a reply that would push the queue past it drops
// the client instead.
constexpr size_t kMaxQueuedOutput = 8u << 20;

HVError PosixError(int code, std::string description) {
  return HVError::WithDescription(std::string(kHVPOSIXErrorDomain), code, std::move(description));
}

// The client keeps this description only when it differs from the plain errno text for the code.
Value ErrorReply(const HVError& error) {
  return Value::Dict({{std::string(key::kStatus), error.code()}, {std::string(key::kMessage), error.localizedDescription()}});
}

Value SuccessReply() { return Value::Dict({{std::string(key::kStatus), 0}}); }

bool FillAddress(const std::string& path, sockaddr_un& address, HVError* error) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    HVSetError(error, HVError::Posix(ENAMETOOLONG, path));
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// "system/<label>" -> label; the only domain this launchd serves is the system domain.
std::optional<std::string> SystemLabel(const Value& request, HVError* error) {
  const Value* target = request.find(key::kTarget);
  if (!target || !target->isString()) {
    HVSetError(error, PosixError(EINVAL, "The request has no target."));
    return std::nullopt;
  }
  constexpr std::string_view kPrefix = "system/";
  const std::string& text = *target->string();
  // rfind(prefix, 0) is a starts-with test; "system/" with no label after it is refused as well as
  // "user/x".
  if (text.rfind(kPrefix, 0) != 0 || text.size() == kPrefix.size()) {
    HVSetError(error, PosixError(EINVAL, Format("Unsupported target \"%@\": only system/<label> is served.", text)));
    return std::nullopt;
  }
  return text.substr(kPrefix.size());
}

std::optional<std::string> RequestLabel(const Value& request, HVError* error) {
  const Value* label = request.find(key::kLabel);
  if (!label || !label->isString() || label->string()->empty()) {
    HVSetError(error, PosixError(EINVAL, "The request has no label."));
    return std::nullopt;
  }
  return *label->string();
}

}  // namespace

ControlServer::ControlServer(Supervisor& supervisor, Supervisor::Logger logger)
    : supervisor_(supervisor), logger_(std::move(logger)) {}

ControlServer::~ControlServer() {
  stopListening();
  for (auto& [id, connection] : connections_) ::close(connection.fd);
}

bool ControlServer::listen(const std::string& path, HVError* error) {
  sockaddr_un address;
  if (!FillAddress(path, address, error)) return false;

  // A daemon that answers owns the path; a socket nobody answers on is left over from a crash.
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // When the probe socket cannot be made, the path is unlinked without asking whether a daemon
  // answers on it.
  if (probe >= 0) {
    const bool answered = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    if (answered) {
      HVSetError(error, PosixError(EADDRINUSE, Format("Another launchd is serving %@.", path)));
      return false;
    }
  }
  ::unlink(path.c_str());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    HVSetError(error, HVError::Posix(errno));
    return false;
  }
  // chmod follows bind because bind creates the socket file subject to the umask; up to 64
  // connections may wait to be accepted.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::chmod(path.c_str(), 0666) != 0 ||
      ::listen(fd, 64) != 0) {
    HVSetError(error, HVError::Posix(errno, path));
    ::close(fd);
    return false;
  }
  listenFd_ = fd;
  path_ = path;
  return true;
}

void ControlServer::stopListening() {
  // A second call, such as the destructor's after an explicit one, returns here, so the path is
  // unlinked only once.
  if (listenFd_ < 0) return;
  ::close(listenFd_);
  listenFd_ = -1;
  ::unlink(path_.c_str());
}

void ControlServer::collect(std::vector<pollfd>& fds) const {
  if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
  for (const auto& [id, connection] : connections_) {
    // POLLOUT is asked only while output is queued; a connected socket is nearly always writable,
    // so asking always would wake poll on every round.
    fds.push_back({connection.fd, short(POLLIN | (connection.output.empty() ? 0 : POLLOUT)), 0});
  }
}

void ControlServer::dispatch(const std::vector<pollfd>& fds) {
  bool acceptPending = false;
  for (const pollfd& entry : fds) {
    if (entry.revents == 0) continue;
    if (entry.fd == listenFd_ && listenFd_ >= 0) {
      acceptPending = true;
      continue;
    }
    auto it = connections_.begin();
    while (it != connections_.end() && it->second.fd != entry.fd) ++it;
    if (it == connections_.end()) continue;
    const uint64_t id = it->first;
    // Queued output goes out before new requests are read; POLLHUP and POLLERR go to readFrom,
    // whose recv then returns 0 or fails and closes the connection.
    if (entry.revents & POLLOUT) writeTo(id);
    if (entry.revents & (POLLIN | POLLHUP | POLLERR)) readFrom(id);
  }
  // Accepting last: a new connection may reuse the number of one closed in this round.
  if (acceptPending) accept();
}

void ControlServer::accept() {
  // The listening socket is non-blocking, so this drains every pending connection and stops at
  // EAGAIN or any other error.
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (connections_.size() >= kMaxConnections || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
      ::close(fd);
      continue;
    }
    Connection connection;
    connection.fd = fd;
    connection.uid = peer.uid;
    connection.pid = peer.pid;
    connections_.emplace(nextId_++, std::move(connection));
  }
}

// At most 16384 bytes per wakeup; anything more keeps the socket readable for the next poll round.
void ControlServer::readFrom(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  uint8_t buffer[16384];
  ssize_t count = ::recv(it->second.fd, buffer, sizeof buffer, 0);
  if (count < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (count <= 0) {
    close(id);
    return;
  }
  it->second.decoder.append(buffer, size_t(count));
  while (true) {
    // handle can close this connection through reply, which erases it from the map, so the
    // iterator is looked up again before each use.
    it = connections_.find(id);
    if (it == connections_.end()) return;
    std::optional<Value> request = it->second.decoder.next();
    if (!request) break;
    handle(id, *request);
  }
  it = connections_.find(id);
  // Requests decoded before bad framing are still handled; the decoder is not resynchronized, so
  // the client is then dropped.
  if (it != connections_.end() && it->second.decoder.failed()) {
    logger_(Format("Dropping a client (pid %d) that sent a malformed request", it->second.pid));
    close(id);
  }
}

void ControlServer::writeTo(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& connection = it->second;
  while (!connection.output.empty()) {
    ssize_t count = ::send(connection.fd, connection.output.data(), connection.output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      close(id);
      return;
    }
    // send may take only part of the queue; the rest waits for the next POLLOUT.
    connection.output.erase(connection.output.begin(), connection.output.begin() + count);
  }
}

void ControlServer::close(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  ::close(it->second.fd);
  connections_.erase(it);
}

void ControlServer::reply(uint64_t id, Value message) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;  // the client went away; the work it asked for still happened
  HVError error;
  std::optional<Data> framed = EncodeMessage(message, &error);
  // A message that cannot be encoded is replaced by an error reply saying why; if even that fails,
  // the client gets nothing.
  if (!framed) framed = EncodeMessage(ErrorReply(error));
  if (!framed) return;
  Data& output = it->second.output;
  if (output.size() + framed->size() > kMaxQueuedOutput) {
    logger_(Format("Dropping a client (pid %d) that does not read its replies", it->second.pid));
    close(id);
    return;
  }
  output.insert(output.end(), framed->begin(), framed->end());
  writeTo(id);
}

bool ControlServer::privileged(const Connection& connection) const {
  // Changes are allowed to root and to the user the daemon runs as; everyone else may only read.
  return connection.uid == 0 || connection.uid == ::geteuid();
}

void ControlServer::handle(uint64_t id, const Value& request) {
  const Connection& connection = connections_.at(id);
  const Value* commandValue = request.find(key::kCommand);
  const std::string command = commandValue ? commandValue->stringValue() : std::string();
  HVError error;

  const bool changesState = command == command::kSubmit || command == command::kRemove || command == command::kEnable ||
                            command == command::kDisable || command == command::kStart;
  if (changesState && !privileged(connection)) {
    logger_(Format("Refused %@ from uid %d (pid %d)", command, connection.uid, connection.pid));
    reply(id, ErrorReply(HVError::Posix(EPERM)));
    return;
  }

  if (command == command::kSubmit) {
    const Value* job = request.find(key::kJob);
    std::optional<JobSpec> definition = ParseJob(job ? *job : Value(), &error);
    if (definition && supervisor_.submit(std::move(*definition), &error)) {
      reply(id, SuccessReply());
    } else {
      reply(id, ErrorReply(error));
    }
  } else if (command == command::kRemove) {
    std::optional<std::string> label = RequestLabel(request, &error);
    // The removal is answered later, once the job is gone, through this callback; reply finds the
    // id or does nothing if the client has left.
    if (!label || !supervisor_.remove(*label, [this, id] { reply(id, SuccessReply()); }, &error)) {
      reply(id, ErrorReply(error));
    }
  } else if (command == command::kGet) {
    std::optional<std::string> label = RequestLabel(request, &error);
    std::optional<Dictionary> job = label ? supervisor_.describe(*label) : std::nullopt;
    // RequestLabel already set the error when the label is missing; a present label with no loaded
    // job is ESRCH.
    if (label && !job) error = HVError::Posix(ESRCH);
    if (job) {
      Value answer = SuccessReply();
      answer[key::kJob] = std::move(*job);
      reply(id, std::move(answer));
    } else {
      reply(id, ErrorReply(error));
    }
  } else if (command == command::kList) {
    Value answer = SuccessReply();
    answer[key::kJobs] = supervisor_.list();
    reply(id, std::move(answer));
  } else if (command == command::kEnable || command == command::kDisable || command == command::kStart) {
    std::optional<std::string> label = SystemLabel(request, &error);
    // Disable passes true and Enable false to setDisabled; Start goes to the supervisor's start
    // instead.
    bool done = label && (command == command::kStart ? supervisor_.start(*label, &error)
                                                     : supervisor_.setDisabled(*label, command == command::kDisable, &error));
    reply(id, done ? SuccessReply() : ErrorReply(error));
  } else {
    reply(id, ErrorReply(PosixError(EINVAL, Format("Unknown launchd command \"%@\".", command))));
  }
}

void ControlServer::flush() {
  // At most 20 rounds of up to 50 ms each, so the exit waits about one second for slow readers
  // before leaving them.
  for (int round = 0; round < 20; ++round) {
    std::vector<pollfd> fds;
    for (const auto& [id, connection] : connections_) {
      if (!connection.output.empty()) fds.push_back({connection.fd, POLLOUT, 0});
    }
    if (fds.empty()) return;
    if (::poll(fds.data(), fds.size(), 50) < 0 && errno != EINTR) return;
    std::vector<uint64_t> ready;
    // Every connection is tried, not just the ones poll marked; one with nothing queued or not yet
    // writable returns at once, and copying the ids first keeps the loop valid when writeTo closes
    // one.
    for (const auto& [id, connection] : connections_) ready.push_back(id);
    for (uint64_t id : ready) writeTo(id);
  }
}

}  // namespace cv::launchd
