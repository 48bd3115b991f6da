// A connection to a named service (NSXPCConnection), or the listener's end of one.
//
// Client side: Connection(serviceName, options), set the interfaces, exported object and handlers,
// resume(). The socket is opened with the first message, and again with the first message after an
// interruption. Listener side: the listener hands each new connection to its delegate, which
// configures and resumes it before accepting.
//
// Queues and threads: every connection has its own serial queue. Reply blocks, error handlers of
// asynchronous proxies, exported-object calls and the interruption and invalidation handlers run on
// it, one at a time, in the order the events arrived; the invalidation handler runs last. Socket
// I/O runs on one process-wide I/O thread, so a blocked handler holds up its own connection only.
// Every method of this class may be called from any thread.
//
// Interrupted (4097): the peer went away (its process ended, or the socket broke). Replies that
// were awaited fail with 4097, the interruption handler runs, and the connection stays usable:
// the next message reconnects. Only a client's connection is ever interrupted.
// Invalidated (4099): the connection is dead for good: invalidate() by this side, the listener
// refused it or invalidated its end, the service does not exist, or (listener side) the client
// went away. Awaited replies and later messages fail with 4099, the invalidation handler runs
// last, and every handler and the exported object are released.
//
// Lifetime: a Connection is a handle; copies share one connection. A client's connection is
// invalidated when its last handle (proxies included) goes; handlers that keep a handle to their
// own connection must hold a WeakConnection. A listener-side connection lives while its socket is
// open, whether or not anyone holds a handle.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/core/error.h"
#include "platform/xpc/exported_object.h"
#include "platform/xpc/peer_identity.h"
#include "platform/xpc/protocol.h"
#include "platform/xpc/remote_proxy.h"
#include "platform/xpc/service_path.h"

namespace cv::xpc {

namespace detail {
class Core;
struct Link;
}  // namespace detail

class WeakConnection;

class Connection {
 public:
  // An empty handle; every call on it does nothing or answers a default.
  Connection() = default;
  // initWithMachServiceName:options: a client connection, suspended until resume().
  explicit Connection(std::string machServiceName, Options options = Options::None);

  explicit operator bool() const { return link_ != nullptr; }
  bool operator==(const Connection& other) const { return core() == other.core(); }
  size_t hash() const;

  const std::string& serviceName() const;

  // The methods the peer may call here, and the object that answers them.
  void setExportedInterface(Protocol protocol);
  void setExportedObject(std::shared_ptr<ExportedObject> object);
  // The methods that proxies may send to the peer.
  void setRemoteObjectInterface(Protocol protocol);
  Protocol remoteObjectInterface() const;

  // Run on the connection's queue. Setting one replaces the previous one.
  void setInterruptionHandler(std::function<void()> handler);
  void setInvalidationHandler(std::function<void()> handler);

  // Messages sent before resume() wait for it. Resuming twice does nothing.
  void resume();
  // Ends the connection from this side; idempotent. The peer sees the connection invalidated.
  void invalidate();
  bool isValid() const;

  // Proxies for sending the remote interface's methods. With an error handler, each message whose
  // reply cannot come (or that cannot be delivered) calls it once, on the connection's queue. The
  // synchronous proxy blocks the caller until the reply or the error, and runs the reply block or
  // the error handler on the calling thread; it may be used on the connection's own queue.
  RemoteProxy remoteObjectProxy() const;
  RemoteProxy remoteObjectProxyWithErrorHandler(ErrorHandler handler) const;
  RemoteProxy synchronousRemoteObjectProxyWithErrorHandler(ErrorHandler handler) const;

  // The peer, as of the current socket: 0 / -1 while a client connection has not connected.
  pid_t processIdentifier() const;
  uid_t effectiveUserIdentifier() const;
  gid_t effectiveGroupIdentifier() const;
  AuditToken auditToken() const;
  // True once the peer's identity is known (a client connection that has connected; every
  // listener-side connection).
  bool hasAuditToken() const;
  // The peer process pinned by its pidfd; null when unknown or when the process could not be pinned.
  // Code-signature checks read the process through it, so a recycled pid cannot pass.
  std::shared_ptr<const PeerProcess> peerProcess() const;
  // The pinned peer process has not exited since the connection was made.
  bool peerIsSameProcess() const;

  // The connection whose exported-object call runs on this thread (NSXPCConnection.currentConnection);
  // empty outside such a call.
  static Connection current();

  WeakConnection weak() const;

 private:
  friend class Listener;
  friend class WeakConnection;
  friend class RemoteProxy;
  friend class detail::Core;
  explicit Connection(std::shared_ptr<detail::Link> link) : link_(std::move(link)) {}
  detail::Core* core() const;

  std::shared_ptr<detail::Link> link_;
};

// A handle that does not keep the connection alive.
class WeakConnection {
 public:
  WeakConnection() = default;
  // The connection, or an empty handle when it is gone.
  Connection lock() const { return Connection(link_.lock()); }

 private:
  friend class Connection;
  explicit WeakConnection(std::weak_ptr<detail::Link> link) : link_(std::move(link)) {}
  std::weak_ptr<detail::Link> link_;
};

}  // namespace cv::xpc

template <>
struct std::hash<cv::xpc::Connection> {
  size_t operator()(const cv::xpc::Connection& connection) const { return connection.hash(); }
};
