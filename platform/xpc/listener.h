// A listener on a named service (NSXPCListener initWithMachServiceName:).
//
// resume() checks the service in: it creates the domain's folder, takes the service's lock file
// (so a second listener for the same name fails with EADDRINUSE while the first lives) and puts a
// fresh socket in place of a stale one left by a process that died. Each new connection is handed
// to the delegate on the listener's own serial queue, one at a time; the delegate configures the
// connection (exported interface and object, remote interface, handlers), resumes it and answers.
// A refused connection is invalidated and its client sees it invalidated.
//
// Connections already accepted live on when the listener is invalidated. The listener's socket is
// removed at invalidation, and at destruction, which also waits for a delegate call under way.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/core/error.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/service_path.h"

namespace cv::xpc {

class Listener;

class ListenerDelegate {
 public:
  virtual ~ListenerDelegate() = default;
  // listener:shouldAcceptNewConnection:. Resume the connection before answering true.
  virtual bool shouldAcceptNewConnection(Listener& listener, Connection& newConnection) = 0;
};

class Listener {
 public:
  using AcceptHandler = std::function<bool(Listener& listener, Connection& newConnection)>;

  // Options::Privileged (or running as root) checks in in the system domain, otherwise in the
  // caller's user domain (see service_path.h).
  explicit Listener(std::string machServiceName, Options options = Options::None);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const std::string& serviceName() const;
  // The listening socket's path (set by resume()).
  std::string socketPath() const;

  // Held until the listener is invalidated. Without a delegate every connection is refused.
  void setDelegate(std::shared_ptr<ListenerDelegate> delegate);
  void setDelegate(AcceptHandler handler);

  // Checks the service in and starts accepting. Fails with a POSIX error: EINVAL (bad name),
  // EADDRINUSE (another listener holds the name), EACCES/EPERM (the domain folder), ENAMETOOLONG.
  bool resume(HVError* error = nullptr);
  // Stops accepting and removes the socket; idempotent.
  void invalidate();

 private:
  struct State;
  static Connection Wrap(std::shared_ptr<detail::Link> link);
  std::shared_ptr<State> state_;
};

}  // namespace cv::xpc
