/*
 * Implements the public connection handle and the proxies that send messages through it. A
 * Connection holds a shared Link to a detail::Core. Every accessor reaches the Core through core()
 * and returns a default when the handle is empty, so configuration, lifecycle and peer-identity
 * calls just forward to the Core. RemoteProxy::send checks the method and its arguments against
 * the remote interface first. A synchronous proxy then blocks on a semaphore until the Core
 * settles the message and finishes on the calling thread. An asynchronous proxy instead registers
 * a completion that posts the finish onto the connection's queue.
 */
#include "platform/xpc/connection.h"

#include "platform/core/format.h"
#include "platform/runloop/semaphore.h"
#include "platform/xpc/connection_core.h"
#include "platform/xpc/errors.h"

namespace cv::xpc {

using detail::Core;
using detail::Link;
using detail::Outcome;

Connection::Connection(std::string machServiceName, Options options) {
  auto core = Core::MakeClient(std::move(machServiceName), options);
  // The Link is made with its invalidating flag set, so dropping the last client handle
  // invalidates the Core. adopt stores it as the Core's weak link, so current() hands out this
  // same Link.
  link_ = std::make_shared<Link>(core, true);
  core->adopt(link_);
}

Core* Connection::core() const { return link_ ? link_->core.get() : nullptr; }

// Hashes the Core's address, so copies and handles rebuilt by current() hash alike, matching
// operator==.
size_t Connection::hash() const { return std::hash<const void*>()(core()); }

const std::string& Connection::serviceName() const {
  // A static empty string lets an empty handle still return a reference.
  static const std::string kNone;
  return core() ? core()->serviceName() : kNone;
}

void Connection::setExportedInterface(Protocol protocol) {
  if (core()) core()->setExportedInterface(std::move(protocol));
}

void Connection::setExportedObject(std::shared_ptr<ExportedObject> object) {
  if (core()) core()->setExportedObject(std::move(object));
}

void Connection::setRemoteObjectInterface(Protocol protocol) {
  if (core()) core()->setRemoteInterface(std::move(protocol));
}

Protocol Connection::remoteObjectInterface() const { return core() ? core()->remoteInterface() : Protocol(); }

void Connection::setInterruptionHandler(std::function<void()> handler) {
  if (core()) core()->setInterruptionHandler(std::move(handler));
}

void Connection::setInvalidationHandler(std::function<void()> handler) {
  if (core()) core()->setInvalidationHandler(std::move(handler));
}

void Connection::resume() {
  if (core()) core()->resume();
}

void Connection::invalidate() {
  if (core()) core()->invalidate();
}

bool Connection::isValid() const { return core() && core()->isValid(); }

// With no error handler, a failed message is dropped without any report.
RemoteProxy Connection::remoteObjectProxy() const { return RemoteProxy(link_, nullptr, false); }

RemoteProxy Connection::remoteObjectProxyWithErrorHandler(ErrorHandler handler) const {
  return RemoteProxy(link_, std::move(handler), false);
}

RemoteProxy Connection::synchronousRemoteObjectProxyWithErrorHandler(ErrorHandler handler) const {
  return RemoteProxy(link_, std::move(handler), true);
}

pid_t Connection::processIdentifier() const {
  // peer() returns a copy taken under the Core's lock; it stays empty until a client connection
  // has connected.
  auto peer = core() ? core()->peer() : std::nullopt;
  return peer ? peer->pid : 0;
}

uid_t Connection::effectiveUserIdentifier() const {
  auto peer = core() ? core()->peer() : std::nullopt;
  // The cast to -1 yields the all-ones uid used when the peer is unknown.
  return peer ? peer->uid : static_cast<uid_t>(-1);
}

gid_t Connection::effectiveGroupIdentifier() const {
  auto peer = core() ? core()->peer() : std::nullopt;
  return peer ? peer->gid : static_cast<gid_t>(-1);
}

AuditToken Connection::auditToken() const {
  auto peer = core() ? core()->peer() : std::nullopt;
  return peer ? peer->auditToken : AuditToken();
}

bool Connection::hasAuditToken() const { return core() && core()->peer().has_value(); }

std::shared_ptr<const PeerProcess> Connection::peerProcess() const {
  auto peer = core() ? core()->peer() : std::nullopt;
  return peer ? peer->process : nullptr;
}

bool Connection::peerIsSameProcess() const {
  auto process = peerProcess();
  // False when no process was pinned as well as when it has exited.
  return process && process->isAlive();
}

Connection Connection::current() {
  Core* core = Core::Current();
  // The Core comes from the thread-local set during dispatch. For a client whose handles are all
  // gone, link() returns null, and this yields an empty handle.
  return core ? Connection(core->link()) : Connection();
}

WeakConnection Connection::weak() const { return WeakConnection(link_); }

// Proxies.

RemoteProxy::RemoteProxy(std::shared_ptr<Link> link, ErrorHandler handler, bool synchronous)
    : link_(std::move(link)),
      errorHandler_(handler ? std::make_shared<const ErrorHandler>(std::move(handler)) : nullptr),
      synchronous_(synchronous) {}

namespace {

// Runs the reply block or the error handler for a settled message, on the calling thread.
void Finish(const std::string& serviceName, bool hasReply, Outcome outcome,
            const std::function<bool(const cv::Array&)>& decoder,
            const std::shared_ptr<const ErrorHandler>& errorHandler) {
  // The decoder runs only for a method with a reply and no error so far. A reply that does not
  // decode is turned into an error here.
  if (!outcome.error && hasReply && !decoder(*outcome.reply)) {
    outcome.error = ReplyInvalidError(serviceName, "the reply does not match the method's declaration");
  }
  // Without an error handler, any error is discarded.
  if (outcome.error && errorHandler) (*errorHandler)(*outcome.error);
}

}  // namespace

void RemoteProxy::send(const MethodDescription& method, std::optional<cv::Array> arguments,
                       ReplyDecoder decoder) const {
  // An empty proxy sends nothing and reports nothing.
  if (!link_) return;
  const std::shared_ptr<Core>& core = link_->core;
  const std::string& service = core->serviceName();

  std::optional<HVError> refusal;
  Protocol remote = core->remoteInterface();
  // A method must be declared in the current remote interface. An empty arguments value marks
  // arguments that could not be carried.
  if (!remote.contains(method)) {
    refusal = ReplyInvalidError(service, Format("%@ (%@) is not a method of the remote interface %@", method.selector,
                                                method.signature, remote.name()));
  } else if (!arguments) {
    refusal = ReplyInvalidError(service, Format("an argument of %@ cannot be carried", method.selector));
  }

  if (synchronous_) {
    if (!refusal) {
      // Waiting before resume(), or before a listener accepted, would block forever, because
      // messages wait for both.
      std::string problem = core->synchronousWaitProblem();
      if (!problem.empty()) refusal = ReplyInvalidError(service, problem);
    }
    Outcome outcome;
    if (refusal) {
      outcome.error = std::move(refusal);
    } else {
      struct Waiter {
        Semaphore done;
        Outcome outcome;
      };
      // The Waiter is shared with the completion, which runs on another thread. wait() returns
      // only after signal(), so the outcome is read only after it was written.
      auto waiter = std::make_shared<Waiter>();
      core->send(method, std::move(*arguments), [waiter](Outcome settled) {
        waiter->outcome = std::move(settled);
        waiter->done.signal();
      });
      waiter->done.wait();
      outcome = std::move(waiter->outcome);
    }
    Finish(service, method.hasReply, std::move(outcome), decoder, errorHandler_);
    return;
  }

  // Asynchronous: the outcome is handled on the connection's queue.
  auto errorHandler = errorHandler_;
  if (refusal) {
    // Refusals are posted too, so an asynchronous error handler always runs on the connection's
    // queue.
    if (errorHandler) core->postToQueue([errorHandler, error = std::move(*refusal)] { (*errorHandler)(error); });
    return;
  }
  if (!method.hasReply && !errorHandler) {
    // A one-way message with no handler needs no completion at all.
    core->send(method, std::move(*arguments), {});
    return;
  }
  // The completion is stored inside the Core until it settles. It therefore holds only a weak
  // pointer, since a strong one would keep the Core alive through its own pending messages.
  std::weak_ptr<Core> weakCore = core;
  core->send(
      method, std::move(*arguments),
      [weakCore, service, hasReply = method.hasReply, decoder = std::move(decoder), errorHandler](Outcome outcome) {
        // A written one-way message has nothing more to report.
        if (!hasReply && !outcome.error) return;
        auto owner = weakCore.lock();
        // Once the Core is gone there is no queue to run on, so the outcome is dropped.
        if (!owner) return;
        owner->postToQueue([service, hasReply, decoder, errorHandler, outcome = std::move(outcome)]() mutable {
          Finish(service, hasReply, std::move(outcome), decoder, errorHandler);
        });
      });
}

}  // namespace cv::xpc
