// The daemon's side of the control socket: accepts clients, reads their requests, checks who is
// asking (SO_PEERCRED) and answers from the supervisor. Non-blocking; the daemon's poll loop drives it.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/launchd/protocol.h"
#include "platform/launchd/supervisor.h"

namespace cv::launchd {

class ControlServer {
 public:
  ControlServer(Supervisor& supervisor, Supervisor::Logger logger);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds the socket (mode 0666: reading is open to everyone, changes are checked per request).
  // Fails with EADDRINUSE when another daemon answers on the path; a stale socket is replaced.
  bool listen(const std::string& path, HVError* error = nullptr);
  // Stops accepting; connections already open are still answered.
  void stopListening();

  // The descriptors to poll and the events wanted on each.
  void collect(std::vector<pollfd>& fds) const;
  // Handles what poll reported for the descriptors that collect() added.
  void dispatch(const std::vector<pollfd>& fds);
  // Writes what is still queued, waiting briefly for slow readers (the daemon is about to exit).
  void flush();

 private:
  struct Connection {
    int fd = -1;
    uid_t uid = 0;
    pid_t pid = 0;
    MessageDecoder decoder;
    Data output;
  };

  void accept();
  void readFrom(uint64_t id);
  void writeTo(uint64_t id);
  void close(uint64_t id);
  void handle(uint64_t id, const Value& request);
  void reply(uint64_t id, Value reply);
  bool privileged(const Connection& connection) const;

  Supervisor& supervisor_;
  Supervisor::Logger logger_;
  int listenFd_ = -1;
  std::string path_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, Connection> connections_;
};

}  // namespace cv::launchd
