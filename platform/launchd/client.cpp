/*
 * Sends one request to the launchd control socket and turns its reply into a result or an error.
 * Each public call builds a dictionary with Request, adds its own field and hands it to Exchange,
 * which connects, sends one framed message, reads one reply and checks its status before returning
 * it; Get and List then pull their field out of that reply. The Socket wrapper closes the
 * connection on every return path.
 */
#include "platform/launchd/client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/core/format.h"
#include "platform/launchd/protocol.h"

namespace cv::launchd {

namespace {

// Requests other than a removal are answered at once; a daemon that does not answer within this
// time is stuck, and the caller should not be.
constexpr int kReplyTimeoutSeconds = 30;

// Owns one descriptor and closes it on destruction unless it is negative because socket() failed.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Returns the whole reply only when its status is 0; a missing or non-integer status is EPROTO,
// and a nonzero status becomes a POSIX error with that code.
std::optional<Value> Exchange(const Value& request, bool waitForever, HVError* error) {
  const std::string path = SocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating zero, so a path exactly as long as the array is
  // refused.
  if (path.size() >= sizeof address.sun_path) {
    HVSetError(error, HVError::Posix(ENAMETOOLONG, path));
    return std::nullopt;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) {
    HVSetError(error, HVError::Posix(errno));
    return std::nullopt;
  }
  int result;
  // A connect interrupted by a signal is tried again; any other failure, such as no listener on
  // the path, is reported together with the path.
  do {
    result = ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int code = errno;
    HVSetError(error, HVError::WithDescription(std::string(kHVPOSIXErrorDomain), code,
                                               Format("launchd is not reachable at %@: %s", path, std::strerror(code))));
    return std::nullopt;
  }
  timeval timeout{kReplyTimeoutSeconds, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // Remove is answered only once the job is gone, which can take the job's exit timeout, so it
  // reads without a limit; sending is always bounded.
  if (!waitForever) ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  if (!SendMessage(socket.get(), request, error)) return std::nullopt;
  std::optional<Value> reply = ReceiveMessage(socket.get(), error);
  if (!reply) return std::nullopt;
  const Value* status = reply->find(key::kStatus);
  if (!status || !status->isInteger()) {
    HVSetError(error, HVError::WithDescription(std::string(kHVPOSIXErrorDomain), EPROTO,
                                               "launchd sent a reply without a status."));
    return std::nullopt;
  }
  if (status->integerValue() != 0) {
    const Value* message = reply->find(key::kMessage);
    HVError failure(std::string(kHVPOSIXErrorDomain), status->integerValue());
    // The plain errno text is the platform's own; only messages that say more are kept.
    if (message && message->isString() && *message->string() != HVError::Posix(int(status->integerValue())).localizedDescription()) {
      failure = HVError::WithDescription(std::string(kHVPOSIXErrorDomain), status->integerValue(), *message->string());
    }
    HVSetError(error, std::move(failure));
    return std::nullopt;
  }
  return reply;
}

// Every request is a dictionary whose command key names the operation; callers add the fields it
// needs.
Value Request(std::string_view command) { return Value::Dict({{std::string(key::kCommand), command}}); }

bool TargetCommand(std::string_view command, std::string_view target, HVError* error) {
  Value request = Request(command);
  request[key::kTarget] = target;
  // Enable, Disable and Start send a target string such as "system/<label>" and use nothing from
  // the reply but its status.
  return Exchange(request, false, error).has_value();
}

}  // namespace

bool Submit(const Dictionary& job, HVError* error) {
  Value request = Request(command::kSubmit);
  request[key::kJob] = job;
  return Exchange(request, false, error).has_value();
}

bool Remove(std::string_view label, HVError* error) {
  Value request = Request(command::kRemove);
  request[key::kLabel] = label;
  return Exchange(request, true, error).has_value();
}

std::optional<Dictionary> Get(std::string_view label, HVError* error) {
  Value request = Request(command::kGet);
  request[key::kLabel] = label;
  std::optional<Value> reply = Exchange(request, false, error);
  if (!reply) return std::nullopt;
  const Value* job = reply->find(key::kJob);
  // A success reply without a dictionary under the job key is a protocol error rather than an
  // empty job.
  if (!job || !job->isDictionary()) {
    HVSetError(error, HVError::WithDescription(std::string(kHVPOSIXErrorDomain), EPROTO, "launchd sent no job."));
    return std::nullopt;
  }
  return *job->dictionary();
}

std::optional<Array> List(HVError* error) {
  std::optional<Value> reply = Exchange(Request(command::kList), false, error);
  if (!reply) return std::nullopt;
  const Value* jobs = reply->find(key::kJobs);
  if (!jobs || !jobs->isArray()) {
    HVSetError(error, HVError::WithDescription(std::string(kHVPOSIXErrorDomain), EPROTO, "launchd sent no job list."));
    return std::nullopt;
  }
  return *jobs->array();
}

bool Enable(std::string_view target, HVError* error) { return TargetCommand(command::kEnable, target, error); }
bool Disable(std::string_view target, HVError* error) { return TargetCommand(command::kDisable, target, error); }
bool Start(std::string_view target, HVError* error) { return TargetCommand(command::kStart, target, error); }

}  // namespace cv::launchd
