// Internal: the state of one connection, shared by its handles, its proxies, its listener and the
// I/O thread.
//
// States: Suspended (before resume(); a listener-side connection also until its delegate accepts)
// -> Idle (client, no socket) -> Connecting (client, connect() under way on the I/O thread)
// -> Connected -> back to Idle when a client's peer goes away -> Invalid (final).
#pragma once

#include <sys/types.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/runloop/serial_queue.h"
#include "platform/xpc/exported_object.h"
#include "platform/xpc/peer_identity.h"
#include "platform/xpc/protocol.h"
#include "platform/xpc/service_path.h"
#include "platform/xpc/wire.h"

namespace cv::xpc::detail {

class Core;

// What a handle holds. A client's connection is invalidated when its last handle goes.
struct Link {
  Link(std::shared_ptr<Core> owner, bool invalidatesOnRelease)
      : core(std::move(owner)), invalidates(invalidatesOnRelease) {}
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  const std::shared_ptr<Core> core;
  const bool invalidates;
};

// How one message ended: the reply's arguments, or the error that stands for it. A one-way message
// ends with neither once it is written.
struct Outcome {
  std::optional<cv::Array> reply;
  std::optional<HVError> error;
};
// Called exactly once, on whichever thread settles the message; it must not block.
using Completion = std::function<void(Outcome)>;

class Core : public std::enable_shared_from_this<Core> {
  struct PassKey {};

 public:
  enum class Kind { Client, Accepted };

  static std::shared_ptr<Core> MakeClient(std::string serviceName, Options options);
  // On the I/O thread, with the accepted socket and the identity read from it.
  static std::shared_ptr<Core> MakeAccepted(std::string serviceName, asio::local::stream_protocol::socket socket,
                                            PeerIdentity peer);

  Core(PassKey, Kind kind, std::string serviceName, Options options);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  Kind kind() const { return kind_; }
  const std::string& serviceName() const { return service_; }

  void setExportedInterface(Protocol protocol);
  void setExportedObject(std::shared_ptr<ExportedObject> object);
  void setRemoteInterface(Protocol protocol);
  Protocol remoteInterface() const;
  void setInterruptionHandler(std::function<void()> handler);
  void setInvalidationHandler(std::function<void()> handler);

  void resume();
  void invalidate();
  bool isValid() const;
  std::optional<PeerIdentity> peer() const;

  // Queues an invocation of `method`; `completion` (may be empty for one-way messages) settles it.
  void send(const MethodDescription& method, cv::Array arguments, Completion completion);
  // Why a synchronous call would wait forever now, or empty: before resume(), or on the listener
  // side before the delegate accepted.
  std::string synchronousWaitProblem() const;

  // Runs a block on the connection's queue (holding the connection until it ran).
  void postToQueue(std::function<void()> block);

  // The listener's decision on a new connection (on the listener's queue).
  void decide(bool accepted);
  // A handle for Connection::current() and the listener: the live one, or for a listener-side
  // connection a new one; null for a client connection whose handles are all gone.
  std::shared_ptr<Link> link();
  void adopt(const std::shared_ptr<Link>& link);

  // The connection whose exported-object call runs on this thread.
  static Core* Current();

  // Replies to an invocation received on socket `generation` (from any thread).
  void sendReply(uint64_t replyId, uint64_t generation, cv::Array arguments);
  void sendFailure(uint64_t replyId, uint64_t generation, std::string reason);

 private:
  enum class State { Suspended, Idle, Connecting, Connected, Invalid };

  struct Outgoing {
    Data frame;
    Completion sent;  // one-way messages whose sender wants to know
  };

  void enqueueLocked(Outgoing message);
  void scheduleWriteLocked();
  void settleAll(std::map<uint64_t, Completion> pending, std::deque<Outgoing> outgoing, const HVError& error);
  void invalidateWith(std::optional<wire::Control> goodbye);
  void dispatch(wire::Invocation invocation, uint64_t generation);
  void logOnce(bool& flag, const std::string& line);
  std::string peerDescription() const;

  // I/O thread only.
  void ioConnect();
  void ioConnectFailed(int code);
  void ioStart();
  void ioRead();
  void ioReadDone(uint64_t generation, const std::error_code& error, size_t count);
  bool ioHandle(wire::Message message);
  void ioResumeReading();
  void ioWrite();
  void ioWritten(uint64_t generation, const std::error_code& error);
  // The socket ended (or broke, or carried garbage).
  void ioLost();
  void ioMalformed(const std::string& reason);
  void ioShutdown(std::optional<wire::Control> goodbye);
  void ioCloseSocket();

  const Kind kind_;
  const std::string service_;
  const Options options_;
  SerialQueue queue_;
  std::atomic<uint64_t> nextReplyId_{1};
  // Invocations handed to the queue and not yet run; reading pauses while there are too many.
  std::atomic<size_t> queuedInvocations_{0};

  mutable std::mutex lock_;  // guards the fields below
  State state_ = State::Suspended;
  bool resumed_ = false;
  bool decided_ = false;     // listener side: the delegate accepted
  uint64_t generation_ = 0;  // counts sockets; changed on the I/O thread only
  std::deque<Outgoing> outgoing_;
  size_t outgoingBytes_ = 0;
  std::map<uint64_t, Completion> pending_;  // messages awaiting a reply, by reply id
  bool writeScheduled_ = false;
  std::optional<PeerIdentity> peer_;
  Protocol exportedInterface_;
  Protocol remoteInterface_;
  std::shared_ptr<ExportedObject> exportedObject_;
  std::function<void()> interruptionHandler_;
  std::function<void()> invalidationHandler_;
  std::weak_ptr<Link> link_;
  bool loggedRefusal_ = false;
  bool loggedMalformed_ = false;

  // I/O thread only.
  std::optional<asio::local::stream_protocol::socket> socket_;
  wire::FrameDecoder decoder_;
  std::vector<uint8_t> readBuffer_;
  bool readPaused_ = false;
  bool writing_ = false;
  std::vector<Outgoing> inFlight_;
  bool closeAfterWrite_ = false;
  std::optional<wire::Control> goodbyeAfterWrite_;
  int connectAttempts_ = 0;
  std::optional<asio::steady_timer> retryTimer_;
};

}  // namespace cv::xpc::detail
