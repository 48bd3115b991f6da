/*
 * Core is the per-connection engine behind both client connections and connections accepted by a
 * listener. Public calls take lock_ to change state and the message queues. Socket work is posted
 * to the process-wide I/O thread, where the io* methods use socket_, readBuffer_, decoder_,
 * inFlight_ and writing_. User code runs on the serial queue_. A client moves from Suspended to
 * Idle or Connecting, then to Connected, and drops back to Idle when the socket is lost. An
 * accepted core starts only once both resume() and decide(true) have run. generation_ counts
 * sockets, and callbacks or replies stamped with an older generation are ignored. Unsent messages
 * wait in outgoing_ and awaited replies in pending_. On loss or invalidation both are swapped out
 * under the lock and settled with an error outside it.
 */
#include "platform/xpc/connection_core.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "platform/core/format.h"
#include "platform/xpc/errors.h"
#include "platform/xpc/io_thread.h"
#include "platform/xpc/log.h"

namespace cv::xpc::detail {

namespace {

using asio::local::stream_protocol;

// A sender that outruns its peer by this much gets errors rather than unbounded memory.
constexpr size_t kMaxQueuedBytes = 64u << 20;
// One write carries at most this much.
constexpr size_t kMaxBatchBytes = 1u << 20;
// Caps the messages per write even when they are small.
constexpr size_t kMaxBatchMessages = 256;
// Reading pauses while this many calls wait on the queue, and goes on once half have run.
constexpr size_t kMaxQueuedInvocations = 1024;
// Size of the read buffer, allocated at the first ioStart and kept across reconnects.
constexpr size_t kReadChunk = 64u << 10;
// A listener whose backlog is full is retried for about four seconds.
constexpr int kMaxConnectAttempts = 50;
// A peer's refusal text is kept to this length.
constexpr size_t kMaxFailureText = 1024;

// The Core whose exported-object call runs on this thread. CurrentScope saves the previous value
// and restores it, so a nested dispatch on the same thread restores the outer one.
thread_local Core* tCurrent = nullptr;

class CurrentScope {
 public:
  explicit CurrentScope(Core* core) : previous_(tCurrent) { tCurrent = core; }
  ~CurrentScope() { tCurrent = previous_; }

 private:
  Core* previous_;
};

// The reply block's way back to the connection the invocation came on.
class CoreReplySink : public ReplySink {
 public:
  // Holds the Core weakly, so a reply block kept by the exported object does not keep the
  // connection alive. The generation ties the reply to the socket the invocation came on.
  CoreReplySink(std::weak_ptr<Core> core, uint64_t replyId, uint64_t generation)
      : core_(std::move(core)), replyId_(replyId), generation_(generation) {}
  void reply(cv::Array arguments) override {
    if (auto core = core_.lock()) core->sendReply(replyId_, generation_, std::move(arguments));
  }
  void refuse(std::string reason) override {
    if (auto core = core_.lock()) core->sendFailure(replyId_, generation_, std::move(reason));
  }

 private:
  std::weak_ptr<Core> core_;
  uint64_t replyId_;
  uint64_t generation_;
};

void Settle(const Completion& completion, Outcome outcome) {
  // An empty completion is allowed, as for a one-way message sent without an error handler.
  if (completion) completion(std::move(outcome));
}

// connect() failures after which the service may well answer later.
bool IsTransientConnectError(int code) { return code == ECONNREFUSED || code == EAGAIN || code == EINTR; }

}  // namespace

Link::~Link() {
  // Only the client's adopted Link is created with the flag set. Links minted by link() for
  // accepted cores pass false, so those connections outlive their handles.
  if (invalidates) core->invalidate();
}

Core::Core(PassKey, Kind kind, std::string serviceName, Options options)
    : kind_(kind), service_(std::move(serviceName)), options_(options), queue_("xpc." + service_) {}

Core::~Core() = default;

std::shared_ptr<Core> Core::MakeClient(std::string serviceName, Options options) {
  return std::make_shared<Core>(PassKey{}, Kind::Client, std::move(serviceName), options);
}

// An accepted core already has its socket and its peer's identity, so it starts at generation 1
// with peer_ known.
std::shared_ptr<Core> Core::MakeAccepted(std::string serviceName, stream_protocol::socket socket, PeerIdentity peer) {
  auto core = std::make_shared<Core>(PassKey{}, Kind::Accepted, std::move(serviceName), Options::None);
  core->socket_.emplace(std::move(socket));
  std::lock_guard guard(core->lock_);
  core->generation_ = 1;
  core->peer_ = std::move(peer);
  return core;
}

Core* Core::Current() { return tCurrent; }

// Configuration.

void Core::setExportedInterface(Protocol protocol) {
  std::lock_guard guard(lock_);
  // After invalidation, configuration calls are ignored. The remote interface, however, is set in
  // any state.
  if (state_ != State::Invalid) exportedInterface_ = std::move(protocol);
}

void Core::setExportedObject(std::shared_ptr<ExportedObject> object) {
  std::unique_lock guard(lock_);
  if (state_ == State::Invalid) return;
  std::swap(exportedObject_, object);
  guard.unlock();  // the previous object goes outside the lock
}

void Core::setRemoteInterface(Protocol protocol) {
  std::lock_guard guard(lock_);
  remoteInterface_ = std::move(protocol);
}

Protocol Core::remoteInterface() const {
  std::lock_guard guard(lock_);
  return remoteInterface_;
}

void Core::setInterruptionHandler(std::function<void()> handler) {
  std::unique_lock guard(lock_);
  if (state_ == State::Invalid) return;
  // The previous handler is left in the local variable and destroyed after the unlock, so its
  // captures are released outside lock_.
  std::swap(interruptionHandler_, handler);
  guard.unlock();
}

void Core::setInvalidationHandler(std::function<void()> handler) {
  std::unique_lock guard(lock_);
  if (state_ == State::Invalid) return;
  std::swap(invalidationHandler_, handler);
  guard.unlock();
}

std::optional<PeerIdentity> Core::peer() const {
  std::lock_guard guard(lock_);
  return peer_;
}

bool Core::isValid() const {
  std::lock_guard guard(lock_);
  return state_ != State::Invalid;
}

std::shared_ptr<Link> Core::link() {
  std::lock_guard guard(lock_);
  // A client with no live handle gets null, because its last handle has already invalidated it. An
  // accepted core mints a non-invalidating Link and keeps it weakly, so calls during one dispatch
  // share it.
  if (auto live = link_.lock()) return live;
  if (kind_ == Kind::Client) return nullptr;
  auto fresh = std::make_shared<Link>(shared_from_this(), false);
  link_ = fresh;
  return fresh;
}

void Core::adopt(const std::shared_ptr<Link>& link) {
  std::lock_guard guard(lock_);
  link_ = link;
}

void Core::postToQueue(std::function<void()> block) {
  // Capturing self keeps the Core alive until the block has run, even after its last handle is
  // gone.
  queue_.async([self = shared_from_this(), block = std::move(block)] { block(); });
}

// Life cycle.

void Core::resume() {
  std::lock_guard guard(lock_);
  // resumed_ is recorded in every non-invalid state, so a later decide() or sendSynchronous check
  // sees it.
  if (resumed_ || state_ == State::Invalid) return;
  resumed_ = true;
  if (state_ != State::Suspended) return;
  if (kind_ == Kind::Client) {
    // An empty queue means connecting waits for the first message, which comes through
    // enqueueLocked from Idle. Messages sent while suspended trigger the connect now.
    if (outgoing_.empty()) {
      state_ = State::Idle;
    } else {
      state_ = State::Connecting;
      PostToIOThread([self = shared_from_this()] { self->ioConnect(); });
    }
  } else if (decided_) {
    state_ = State::Connected;
    PostToIOThread([self = shared_from_this()] { self->ioStart(); });
  }
}

void Core::decide(bool accepted) {
  if (!accepted) {
    // A refused client is told with a Refused control, which the client logs before invalidating.
    invalidateWith(wire::Control::Refused);
    return;
  }
  std::lock_guard guard(lock_);
  decided_ = true;
  if (state_ == State::Suspended && resumed_) {
    state_ = State::Connected;
    PostToIOThread([self = shared_from_this()] { self->ioStart(); });
  }
}

void Core::invalidate() {
  // Only the accepted side sends a goodbye control. A client only closes its socket.
  invalidateWith(kind_ == Kind::Accepted ? std::optional(wire::Control::Invalidated) : std::nullopt);
}

void Core::invalidateWith(std::optional<wire::Control> goodbye) {
  std::map<uint64_t, Completion> pending;
  std::deque<Outgoing> outgoing;
  std::function<void()> invalidationHandler;
  std::function<void()> interruptionHandler;
  std::shared_ptr<ExportedObject> exportedObject;
  {
    std::lock_guard guard(lock_);
    // Setting Invalid first makes repeated calls return here, so invalidation happens once.
    if (state_ == State::Invalid) return;
    state_ = State::Invalid;
    pending.swap(pending_);
    outgoing.swap(outgoing_);
    outgoingBytes_ = 0;
    invalidationHandler.swap(invalidationHandler_);
    interruptionHandler.swap(interruptionHandler_);
    exportedObject.swap(exportedObject_);
  }
  // Completions are settled outside the lock, so they may call back into the Core.
  settleAll(std::move(pending), std::move(outgoing), InvalidError(service_));
  // Last on the queue; what the connection held is released there, after the handler ran, so no
  // user destructor runs on the invalidating thread.
  if (invalidationHandler || interruptionHandler || exportedObject) {
    postToQueue([invalidationHandler = std::move(invalidationHandler),
                 interruptionHandler = std::move(interruptionHandler),
                 exportedObject = std::move(exportedObject)]() mutable {
      if (invalidationHandler) invalidationHandler();
      invalidationHandler = nullptr;
      interruptionHandler = nullptr;
      exportedObject.reset();
    });
  }
  // The socket belongs to the I/O thread, so it is closed there.
  PostToIOThread([self = shared_from_this(), goodbye] { self->ioShutdown(goodbye); });
}

void Core::settleAll(std::map<uint64_t, Completion> pending, std::deque<Outgoing> outgoing, const HVError& error) {
  for (auto& [id, completion] : pending) Settle(completion, Outcome{std::nullopt, error});
  for (Outgoing& message : outgoing) Settle(message.sent, Outcome{std::nullopt, error});
}

// Sending.

void Core::send(const MethodDescription& method, cv::Array arguments, Completion completion) {
  // 0 marks a one-way message, and dispatch on the receiving side relies on that. The atomic
  // counter lets ids be taken without lock_.
  const uint64_t replyId = method.hasReply ? nextReplyId_.fetch_add(1) : 0;
  HVError encodingError;
  auto frame = wire::Encode(wire::Invocation{method.selector, std::move(arguments), replyId}, &encodingError);
  if (!frame) {
    Settle(completion,
           Outcome{std::nullopt, ReplyInvalidError(service_, Format("the message cannot be carried (%@)",
                                                                    encodingError.localizedDescription()))});
    return;
  }
  std::unique_lock guard(lock_);
  if (state_ == State::Invalid) {
    guard.unlock();
    Settle(completion, Outcome{std::nullopt, InvalidError(service_)});
    return;
  }
  // Only unwritten frames count, because ioWrite subtracts a frame when it takes it. For example,
  // with 63.5 MiB queued, a 1 MiB frame is refused, since 64.5 MiB exceeds 64 MiB.
  if (outgoingBytes_ + frame->size() > kMaxQueuedBytes) {
    guard.unlock();
    Settle(completion, Outcome{std::nullopt, ReplyInvalidError(service_, "the connection's send buffer is full")});
    return;
  }
  if (method.hasReply) {
    // A no-op stands in for an empty completion, because ioHandle treats a reply that finds no
    // completion as malformed.
    pending_.emplace(replyId, completion ? std::move(completion) : Completion([](Outcome) {}));
    enqueueLocked(Outgoing{std::move(*frame), {}});
  } else {
    // A one-way message settles when its write finishes, from ioWritten.
    enqueueLocked(Outgoing{std::move(*frame), std::move(completion)});
  }
}

std::string Core::synchronousWaitProblem() const {
  std::lock_guard guard(lock_);
  // An invalid connection is no obstacle, because send fails it at once instead of blocking.
  if (!resumed_ && state_ != State::Invalid) return "the connection has not been resumed";
  if (kind_ == Kind::Accepted && !decided_ && state_ != State::Invalid) {
    return "the connection has not been accepted yet";
  }
  return {};
}

void Core::sendReply(uint64_t replyId, uint64_t generation, cv::Array arguments) {
  HVError encodingError;
  auto frame = wire::Encode(wire::Reply{replyId, std::move(arguments)}, &encodingError);
  if (!frame) {
    // An unencodable reply becomes a failure frame, so the peer's waiting message still ends.
    sendFailure(replyId, generation, Format("the reply cannot be carried (%@)", encodingError.localizedDescription()));
    return;
  }
  std::lock_guard guard(lock_);
  // A reply belongs to the socket its invocation came on; after a reconnect nobody awaits it.
  if (state_ != State::Connected || generation_ != generation) return;
  enqueueLocked(Outgoing{std::move(*frame), {}});
}

void Core::sendFailure(uint64_t replyId, uint64_t generation, std::string reason) {
  auto frame = wire::Encode(wire::Failure{replyId, kConnectionReplyInvalid, std::move(reason)});
  if (!frame) return;
  std::lock_guard guard(lock_);
  if (state_ != State::Connected || generation_ != generation) return;
  enqueueLocked(Outgoing{std::move(*frame), {}});
}

void Core::enqueueLocked(Outgoing message) {
  outgoingBytes_ += message.frame.size();
  outgoing_.push_back(std::move(message));
  // Idle starts a connect. Connected schedules a write. In Suspended or Connecting the message
  // waits in outgoing_.
  switch (state_) {
    case State::Idle:
      state_ = State::Connecting;
      PostToIOThread([self = shared_from_this()] { self->ioConnect(); });
      break;
    case State::Connected:
      scheduleWriteLocked();
      break;
    default:
      break;
  }
}

void Core::scheduleWriteLocked() {
  // writeScheduled_ merges many enqueues into one posted ioWrite.
  if (writeScheduled_) return;
  writeScheduled_ = true;
  PostToIOThread([self = shared_from_this()] { self->ioWrite(); });
}

// Receiving, on the queue.

void Core::dispatch(wire::Invocation invocation, uint64_t generation) {
  Protocol interface;
  std::shared_ptr<ExportedObject> object;
  {
    std::lock_guard guard(lock_);
    if (state_ == State::Invalid) return;
    // Copies are taken under the lock, and the invocation runs without it, so the exported object
    // can call back into the connection.
    interface = exportedInterface_;
    object = exportedObject_;
  }
  const MethodDescription* declared = interface.find(invocation.selector);
  const ExportedObject::Entry* entry = object ? object->find(invocation.selector) : nullptr;
  std::shared_ptr<ReplySink> sink;
  // The sink is made before the checks, so even a refused call receives a failure reply.
  if (invocation.replyId != 0) sink = std::make_shared<CoreReplySink>(weak_from_this(), invocation.replyId, generation);

  std::string refusal;
  if (!declared) {
    refusal = Format("unrecognized selector %@", invocation.selector);
  } else if (!entry || entry->description != *declared) {
    refusal = Format("%@ is not implemented by the exported object", invocation.selector);
  } else if (declared->hasReply != (invocation.replyId != 0)) {
    refusal = Format("%@ was sent %@ a reply block", invocation.selector, declared->hasReply ? "without" : "with");
  } else {
    // During invoke, Connection::current() returns this connection.
    CurrentScope scope(this);
    // True means the call was accepted and answers later through the sink; false means its
    // arguments did not decode.
    if (entry->invoke(invocation.arguments, sink)) return;
    refusal = Format("the arguments of %@ do not match its declaration %@", invocation.selector, declared->signature);
  }
  {
    std::lock_guard guard(lock_);
    // loggedRefusal_ limits this to one log line per connection.
    logOnce(loggedRefusal_, Format("Refused a message on %@: %@", peerDescription(), refusal));
  }
  if (sink) sink->refuse(refusal);
}

// Called with lock_ held.
void Core::logOnce(bool& flag, const std::string& line) {
  if (flag) return;
  flag = true;
  Log(line);
}

// Called with lock_ held.
std::string Core::peerDescription() const {
  // A pid of 0 means the peer is not known yet.
  return Format("connection %@ service %@ (pid %d)", kind_ == Kind::Client ? "to" : "from", service_,
                peer_ ? peer_->pid : 0);
}

// The I/O thread.

void Core::ioConnect() {
  {
    std::lock_guard guard(lock_);
    // A connect posted earlier may have been overtaken by invalidation.
    if (state_ != State::Connecting) return;
  }
  int fd = -1;
  int failure = ENOENT;
  for (const std::string& path : ClientSocketPaths(service_, options_, ::geteuid())) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating NUL, so a length equal to sun_path's size is
    // refused.
    if (path.size() >= sizeof address.sun_path) {
      failure = ENAMETOOLONG;
      break;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      failure = errno;
      break;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    failure = errno;
    ::close(fd);
    fd = -1;
    // Only a service missing from this domain sends the lookup on to the next.
    if (failure != ENOENT) break;
  }
  if (fd < 0) {
    if (failure == EAGAIN && ++connectAttempts_ < kMaxConnectAttempts) {
      // The listener's backlog is full: try again shortly.
      if (!retryTimer_) retryTimer_.emplace(IOContext());
      // The delay doubles from 4 ms (attempt 1), through 8, 16, 32 and 64 ms, and is capped at 100
      // ms from attempt 6. Fifty attempts therefore take about 4.5 s in all.
      retryTimer_->expires_after(std::chrono::milliseconds(std::min(2 << std::min(connectAttempts_, 6), 100)));
      retryTimer_->async_wait([self = shared_from_this()](const std::error_code& error) {
        // A cancelled timer reports an error, and then no retry is made.
        if (!error) self->ioConnect();
      });
      return;
    }
    // The counter restarts for the next connection attempt.
    connectAttempts_ = 0;
    ioConnectFailed(failure);
    return;
  }
  connectAttempts_ = 0;

  HVError identityError;
  // The peer's identity is read from the fd before it is committed as the connection's socket.
  auto identity = ReadPeerIdentity(fd, &identityError);
  if (!identity) {
    ::close(fd);
    ioConnectFailed(static_cast<int>(identityError.code()));
    return;
  }
  // The system domain is root's: a privileged connection never talks to anyone else.
  if (HasOption(options_, Options::Privileged) && identity->uid != 0) {
    ::close(fd);
    Log(Format("Refusing service %@: its listener (pid %d) runs as uid %u, not root", service_, identity->pid,
               identity->uid));
    ioConnectFailed(EPERM);
    return;
  }
  {
    std::lock_guard guard(lock_);
    // The connection was invalidated while connecting, so the new fd is dropped.
    if (state_ != State::Connecting) {
      ::close(fd);
      return;
    }
    state_ = State::Connected;
    // The new generation makes callbacks from any earlier socket stale.
    ++generation_;
    peer_ = std::move(*identity);
  }
  socket_.emplace(IOContext(), stream_protocol(), fd);
  ioStart();
}

void Core::ioConnectFailed(int code) {
  // A missing service, EPERM or other lasting errors invalidate the connection. A transient error
  // returns it to Idle and fails the waiting messages as interrupted, so the next message retries;
  // the interruption handler does not run here.
  if (!IsTransientConnectError(code)) {
    {
      std::lock_guard guard(lock_);
      if (state_ == State::Invalid) return;
    }
    if (code != ENOENT) Log(Format("Cannot connect to service %@: %@", service_, std::strerror(code)));
    invalidateWith(std::nullopt);
    return;
  }
  std::map<uint64_t, Completion> pending;
  std::deque<Outgoing> outgoing;
  {
    std::lock_guard guard(lock_);
    if (state_ != State::Connecting) return;
    state_ = State::Idle;
    pending.swap(pending_);
    outgoing.swap(outgoing_);
    outgoingBytes_ = 0;
  }
  settleAll(std::move(pending), std::move(outgoing), InterruptedError(service_));
}

void Core::ioStart() {
  if (!socket_) return;
  if (readBuffer_.empty()) readBuffer_.resize(kReadChunk);
  readPaused_ = false;
  ioRead();
  ioWrite();
}

void Core::ioRead() {
  uint64_t generation;
  {
    std::lock_guard guard(lock_);
    // The generation is captured so a completion arriving after the socket was replaced or closed
    // is ignored.
    generation = generation_;
  }
  socket_->async_read_some(asio::buffer(readBuffer_),
                           [self = shared_from_this(), generation](const std::error_code& error, size_t count) {
                             self->ioReadDone(generation, error, count);
                           });
}

void Core::ioReadDone(uint64_t generation, const std::error_code& error, size_t count) {
  {
    std::lock_guard guard(lock_);
    if (generation != generation_ || !socket_) return;
  }
  if (error) {
    ioLost();
    return;
  }
  // decoder_ reassembles frames across reads, so a frame split over two reads waits in it.
  decoder_.append(readBuffer_.data(), count);
  while (auto body = decoder_.next()) {
    std::string reason;
    auto message = wire::Decode(*body, &reason);
    if (!message) {
      ioMalformed(reason);
      return;
    }
    // false means the socket was dropped or the connection ended, so reading stops.
    if (!ioHandle(std::move(*message))) return;
  }
  if (decoder_.failed()) {
    ioMalformed(decoder_.failure());
    return;
  }
  // Back-pressure: once 1024 invocations are queued, reading pauses. The dispatch whose fetch_sub
  // sees 512 (leaving 511) posts ioResumeReading.
  if (queuedInvocations_.load() >= kMaxQueuedInvocations) {
    readPaused_ = true;
    return;
  }
  ioRead();
}

bool Core::ioHandle(wire::Message message) {
  uint64_t generation;
  {
    std::lock_guard guard(lock_);
    generation = generation_;
  }
  if (auto* invocation = std::get_if<wire::Invocation>(&message)) {
    queuedInvocations_.fetch_add(1);
    // this is captured raw, but postToQueue's own capture of self keeps the Core alive.
    postToQueue([this, invocation = std::move(*invocation), generation]() mutable {
      dispatch(std::move(invocation), generation);
      if (queuedInvocations_.fetch_sub(1) == kMaxQueuedInvocations / 2) {
        PostToIOThread([self = shared_from_this()] { self->ioResumeReading(); });
      }
    });
    return true;
  }
  if (auto* control = std::get_if<wire::Control>(&message)) {
    // Only a client accepts control messages. Any control it receives means the service ended the
    // connection.
    if (kind_ == Kind::Accepted) {
      ioMalformed("a control message from a client");
      return false;
    }
    if (*control == wire::Control::Refused) Log(Format("Service %@ refused the connection", service_));
    invalidateWith(std::nullopt);
    return false;
  }
  const uint64_t replyTo = std::holds_alternative<wire::Reply>(message) ? std::get<wire::Reply>(message).replyTo
                                                                        : std::get<wire::Failure>(message).replyTo;
  Completion completion;
  {
    std::lock_guard guard(lock_);
    auto it = pending_.find(replyTo);
    if (it != pending_.end()) {
      completion = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (!completion) {
    // A reply to an unknown id means the stream cannot be trusted to line up, so the socket is
    // dropped.
    ioMalformed(Format("a reply to no message (%llu)", static_cast<unsigned long long>(replyTo)));
    return false;
  }
  if (auto* reply = std::get_if<wire::Reply>(&message)) {
    completion(Outcome{std::move(reply->arguments), std::nullopt});
  } else {
    // Failure text is cut to kMaxFailureText bytes.
    std::string reason = std::get<wire::Failure>(message).description.substr(0, kMaxFailureText);
    completion(Outcome{std::nullopt, ReplyInvalidError(service_, Format("the peer refused it: %@", reason))});
  }
  return true;
}

void Core::ioResumeReading() {
  // A newer socket may have started reading already, in which case nothing is paused.
  if (!readPaused_ || !socket_) return;
  readPaused_ = false;
  ioRead();
}

void Core::ioWrite() {
  // Only one write is in flight at a time; ioWritten calls ioWrite again for the rest.
  if (writing_ || !socket_) {
    std::lock_guard guard(lock_);
    writeScheduled_ = false;
    return;
  }
  {
    std::lock_guard guard(lock_);
    writeScheduled_ = false;
    if (state_ != State::Connected) return;
    size_t bytes = 0;
    while (!outgoing_.empty() && inFlight_.size() < kMaxBatchMessages &&
           (inFlight_.empty() || bytes + outgoing_.front().frame.size() <= kMaxBatchBytes)) {
      bytes += outgoing_.front().frame.size();
      // A frame leaves outgoingBytes_ as soon as it is taken into a write.
      outgoingBytes_ -= outgoing_.front().frame.size();
      inFlight_.push_back(std::move(outgoing_.front()));
      outgoing_.pop_front();
    }
  }
  if (inFlight_.empty()) return;
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(inFlight_.size());
  for (const Outgoing& message : inFlight_) buffers.push_back(asio::buffer(message.frame));
  uint64_t generation;
  {
    std::lock_guard guard(lock_);
    generation = generation_;
  }
  writing_ = true;
  asio::async_write(*socket_, buffers, [self = shared_from_this(), generation](const std::error_code& error, size_t) {
    self->ioWritten(generation, error);
  });
}

void Core::ioWritten(uint64_t generation, const std::error_code& error) {
  writing_ = false;
  std::vector<Outgoing> written;
  written.swap(inFlight_);
  std::optional<HVError> failure;
  // A failed write reports interrupted while the connection is still valid, and invalid after
  // invalidation.
  if (error) failure = isValid() ? InterruptedError(service_) : InvalidError(service_);
  for (Outgoing& message : written) Settle(message.sent, Outcome{std::nullopt, failure});
  // ioShutdown deferred its close until this write finished.
  if (closeAfterWrite_) {
    closeAfterWrite_ = false;
    ioShutdown(std::exchange(goodbyeAfterWrite_, std::nullopt));
    return;
  }
  bool current;
  {
    std::lock_guard guard(lock_);
    current = generation == generation_;
  }
  // An error from an older socket is ignored; only the current socket's loss is handled.
  if (error && current) {
    ioLost();
    return;
  }
  // Also after a write that the socket's close cut short: a new socket may wait for its turn.
  if (socket_) ioWrite();
}

void Core::ioLost() {
  // The accepted side closes its socket before invalidating.
  if (kind_ == Kind::Accepted) {
    // The client went away: its end of the connection is gone for good.
    ioCloseSocket();
    invalidateWith(std::nullopt);
    return;
  }
  ioCloseSocket();
  std::map<uint64_t, Completion> pending;
  std::deque<Outgoing> outgoing;
  std::function<void()> interruptionHandler;
  {
    std::lock_guard guard(lock_);
    // A connection that is no longer Connected (invalidated, for instance) has nothing to settle;
    // its socket is still closed above.
    if (state_ != State::Connected) return;
    state_ = State::Idle;
    pending.swap(pending_);
    outgoing.swap(outgoing_);
    outgoingBytes_ = 0;
    // The handler is copied, not moved, so it runs again at every interruption.
    interruptionHandler = interruptionHandler_;
  }
  settleAll(std::move(pending), std::move(outgoing), InterruptedError(service_));
  if (interruptionHandler) postToQueue(std::move(interruptionHandler));
}

void Core::ioMalformed(const std::string& reason) {
  {
    std::lock_guard guard(lock_);
    // loggedMalformed_ limits this to one log line per connection.
    logOnce(loggedMalformed_, Format("Dropping the %@: malformed message (%@)", peerDescription(), reason));
  }
  ioLost();
}

void Core::ioShutdown(std::optional<wire::Control> goodbye) {
  if (!socket_) return;
  if (writing_) {
    // Finish the frame under way so the goodbye starts on a message boundary.
    closeAfterWrite_ = true;
    // The goodbye is kept and sent by ioWritten once the current batch ends.
    goodbyeAfterWrite_ = goodbye;
    return;
  }
  if (goodbye) {
    // Best effort: a peer that does not read sees the socket close instead.
    if (auto frame = wire::Encode(*goodbye)) {
      (void)::send(socket_->native_handle(), frame->data(), frame->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
  }
  ioCloseSocket();
}

void Core::ioCloseSocket() {
  if (!socket_) return;
  {
    std::lock_guard guard(lock_);
    // Bumping the generation makes pending read and write callbacks for this socket stale, so they
    // do not call ioLost again.
    ++generation_;
  }
  std::error_code ignored;
  socket_->shutdown(stream_protocol::socket::shutdown_both, ignored);
  socket_->close(ignored);
  socket_.reset();
  // A fresh decoder keeps a partial frame from the old socket from prefixing the new socket's
  // data.
  decoder_ = wire::FrameDecoder();
  readPaused_ = false;
}

}  // namespace cv::xpc::detail
