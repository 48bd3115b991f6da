/*
 * Runs connections end to end against a real listener socket under a scratch root. Each fixture
 * test starts a Listener whose delegate records every accepted connection and lets the replaceable
 * decide_ function accept or refuse it, then talks to it through client Connections built by
 * Client(). Asynchronous results land in shared CallResult objects released by a Semaphore, so the
 * test thread waits with Await instead of blocking the connection's queue. Later tests write raw
 * bytes to the listener's socket through ListenerDropsAfter and Framed to check that bad input
 * closes only the connection that sent it. The last test checks service-name rules and socket path
 * choice without a listener.
 */
#include "platform/xpc/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/fs/files.h"
#include "platform/serialization/property_list.h"
#include "platform/xpc/errors.h"
#include "platform/xpc/listener.h"
#include "platform/xpc/log.h"
#include "platform/xpc/testing/test_server.h"
#include "platform/xpc/testing/test_support.h"

namespace cv::xpc {
namespace {

using testing::Await;
using testing::kEcho;
using testing::kNote;
using testing::kNotes;
using testing::kTestProtocol;
using testing::kWhoAmI;

// Service the fixture's listener checks in under; Client() connects here unless given another
// name.
constexpr const char* kService = "com.corvane.test.xpc";

// What an asynchronous call ended with.
struct CallResult {
  // Signalled by either the reply block or the error handler, so after waiting a test reads text
  // and, when it is empty, error.
  Semaphore done;
  std::optional<std::string> text;
  std::optional<HVError> error;
  // Set only by the reply block, so tests can compare the delivering thread with their own.
  std::thread::id thread;
};

// The delegate captures this and reaches accepted_, decide_ and server_, so those must outlive the
// listener.
class XPCConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh listener bound under this test's scratch root.
    listener_ = std::make_unique<Listener>(kService);
    listener_->setDelegate([this](Listener&, Connection& connection) {
      {
        // The connection is recorded under lock_ before acceptedOne_ is signalled, so a thread
        // woken by the signal finds it in accepted_.
        std::lock_guard guard(lock_);
        accepted_.push_back(connection);
      }
      acceptedOne_.signal();
      // A false answer refuses the client; the refusal tests rely on that.
      return decide_(connection);
    });
    HVError error;
    // A failed bind stops the test here instead of letting every later call time out.
    ASSERT_TRUE(listener_->resume(&error)) << Describe(error);
  }

  // Drops the listener before the fixture destructor runs; by declaration order decide_ and
  // accepted_, which its delegate uses, would otherwise be destroyed before it.
  void TearDown() override { listener_.reset(); }

  // The remote interface is set before resume(), and the returned handle keeps the client alive;
  // when a client's last handle goes, the connection is invalidated.
  Connection Client(Protocol remote = kTestProtocol, std::string service = kService) {
    Connection connection(std::move(service));
    connection.setRemoteObjectInterface(std::move(remote));
    connection.resume();
    return connection;
  }

  // Sends echo asynchronously; the result fills in on the connection's queue.
  std::shared_ptr<CallResult> Echo(const Connection& connection, std::string text) {
    // Shared because both blocks fill it in after Echo has returned.
    auto result = std::make_shared<CallResult>();
    connection
        .remoteObjectProxyWithErrorHandler([result](const HVError& error) {
          result->error = error;
          result->done.signal();
        })
        .call(kEcho, std::move(text), [result](std::string reply) {
          result->text = std::move(reply);
          result->thread = std::this_thread::get_id();
          result->done.signal();
        });
    return result;
  }

  // Returns an empty Connection when nothing has been accepted yet; the copy is made under lock_
  // because the delegate appends from another thread.
  Connection LastAccepted() {
    std::lock_guard guard(lock_);
    return accepted_.empty() ? Connection() : accepted_.back();
  }

  testing::ScratchRoot root_;
  testing::TestServer server_;
  std::unique_ptr<Listener> listener_;
  // Default: hand each connection to server_ and accept it. Tests that replace it do so before
  // their first client connects.
  std::function<bool(Connection&)> decide_ = [this](Connection& connection) {
    server_.serve(connection);
    return true;
  };
  // Signalled once per accepted connection.
  Semaphore acceptedOne_;
  std::mutex lock_;  // guards accepted_
  std::vector<Connection> accepted_;
};

TEST_F(XPCConnectionTest, RepliesArriveInOrderOnTheConnectionQueue) {
  Connection client = Client();
  auto first = Echo(client, "hello");
  ASSERT_TRUE(Await(first->done));
  ASSERT_TRUE(first->text) << Describe(*first->error);
  EXPECT_EQ(*first->text, "hello");
  // Replies are delivered on the connection's queue, never on the calling thread.
  EXPECT_NE(first->thread, std::this_thread::get_id());

  // Many calls in flight: their replies keep the order of the calls, on one thread.
  struct Order {
    std::mutex lock;
    std::vector<std::string> replies;
    std::set<std::thread::id> threads;
    Semaphore all;
  };
  auto order = std::make_shared<Order>();
  // Two hundred calls are queued before any reply is awaited, so many are in flight at once.
  constexpr int kCalls = 200;
  for (int i = 0; i < kCalls; ++i) {
    client.remoteObjectProxy().call(kEcho, std::to_string(i), [order](std::string reply) {
      std::lock_guard guard(order->lock);
      order->replies.push_back(reply);
      order->threads.insert(std::this_thread::get_id());
      // Only the last reply signals, so the waiter wakes when all have arrived.
      if (order->replies.size() == kCalls) order->all.signal();
    });
  }
  ASSERT_TRUE(Await(order->all));
  std::lock_guard guard(order->lock);
  // Each reply is compared with its call's index, so any reordering fails here.
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(order->replies[i], std::to_string(i));
  // One thread id across all replies shows they ran on a single thread.
  EXPECT_EQ(order->threads.size(), 1u);
}

TEST_F(XPCConnectionTest, OneWayMessagesArriveAllAndInOrder) {
  Connection client = Client();
  constexpr int64_t kCount = 2000;
  // One-way notes carry no reply block; nothing reports their arrival.
  for (int64_t i = 0; i < kCount; ++i) client.remoteObjectProxy().call(kNote, i);
  std::optional<Array> notes;
  // The synchronous call returns only after its reply, and it is sent after every note, so by then
  // the peer has handled all notes that were delivered in order.
  client.synchronousRemoteObjectProxyWithErrorHandler([](const HVError& error) { ADD_FAILURE() << Describe(error); })
      .call(kNotes, [&](Array received) { notes = std::move(received); });
  ASSERT_TRUE(notes);
  ASSERT_EQ(notes->size(), static_cast<size_t>(kCount));
  // integerValue(-1) yields -1 for a non-integer entry, which no index matches.
  for (int64_t i = 0; i < kCount; ++i) EXPECT_EQ((*notes)[i].integerValue(-1), i);
}

TEST_F(XPCConnectionTest, ASlowExportedObjectHoldsTheSenderBackWithoutLosingMessages) {
  // The first note blocks its queue; reading pauses while thousands wait, and resumes as they run.
  struct Gate {
    Semaphore entered;
    Semaphore open;
    std::mutex lock;
    Array notes;
  };
  auto gate = std::make_shared<Gate>();
  auto object = std::make_shared<ExportedObject>();
  object->implement(kNote, [gate](int64_t number) {
    // Note 0 blocks the listener side's queue until the test opens the gate.
    if (number == 0) {
      gate->entered.signal();
      gate->open.wait();
    }
    std::lock_guard guard(gate->lock);
    gate->notes.push_back(number);
  });
  object->implement(kNotes, [gate](std::function<void(Array)> reply) {
    std::lock_guard guard(gate->lock);
    reply(gate->notes);
  });
  // A listener-side connection with its own exported object resumes itself inside the delegate.
  decide_ = [object](Connection& connection) {
    connection.setExportedInterface(kTestProtocol);
    connection.setExportedObject(object);
    connection.resume();
    return true;
  };
  Connection client = Client();
  constexpr int64_t kCount = 5000;
  client.remoteObjectProxy().call(kNote, int64_t{0});
  // Waiting here ensures the queue is blocked before the flood, so the remaining notes pile up and
  // reading pauses.
  ASSERT_TRUE(Await(gate->entered));
  for (int64_t i = 1; i < kCount; ++i) client.remoteObjectProxy().call(kNote, i);
  auto result = std::make_shared<CallResult>();
  auto notes = std::make_shared<Array>();
  // Sent after every note, so the list it returns can only be complete if nothing was lost while
  // reading paused.
  client.remoteObjectProxy().call(kNotes, [result, notes](Array received) {
    *notes = std::move(received);
    result->done.signal();
  });
  // Opened only after everything was sent, so the backlog drains through a paused and resumed
  // reader.
  gate->open.signal();
  ASSERT_TRUE(Await(result->done));
  // All 5000 notes must be present, in order.
  ASSERT_EQ(notes->size(), static_cast<size_t>(kCount));
  for (int64_t i = 0; i < kCount; ++i) EXPECT_EQ((*notes)[i].integerValue(-1), i);
}

TEST_F(XPCConnectionTest, SynchronousProxyAnswersOnTheCallingThread) {
  Connection client = Client();
  std::optional<std::thread::id> replyThread;
  client.synchronousRemoteObjectProxyWithErrorHandler([](const HVError& error) { ADD_FAILURE() << Describe(error); })
      .call(kEcho, "now", [&](std::string text) {
        EXPECT_EQ(text, "now");
        replyThread = std::this_thread::get_id();
      });
  // The synchronous proxy runs its reply block on the calling thread before call returns.
  EXPECT_EQ(replyThread, std::this_thread::get_id());

  // From the connection's own queue (inside a reply block) a synchronous call still completes.
  auto nested = std::make_shared<CallResult>();
  // Capturing client by value copies the handle, keeping the connection alive while the block runs
  // on its queue.
  client.remoteObjectProxy().call(kEcho, "outer", [client, nested](std::string) {
    client.synchronousRemoteObjectProxyWithErrorHandler([nested](const HVError& error) { nested->error = error; })
        .call(kEcho, "inner", [nested](std::string text) { nested->text = text; });
    // Signalled after the nested synchronous call has returned, so text or error is already set.
    nested->done.signal();
  });
  ASSERT_TRUE(Await(nested->done));
  EXPECT_EQ(nested->text, "inner");

  // Failures reach the error handler before the call returns.
  Connection nowhere = Client(kTestProtocol, "com.corvane.test.absent");
  std::optional<HVError> failure;
  nowhere.synchronousRemoteObjectProxyWithErrorHandler([&](const HVError& error) { failure = error; })
      .call(kEcho, "lost", [](std::string) { ADD_FAILURE() << "no reply expected"; });
  // The error handler has run by the time the synchronous call returns.
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->is(kHVCocoaErrorDomain, kConnectionInvalid)) << Describe(*failure);
}

TEST_F(XPCConnectionTest, BothEndsKnowTheirPeer) {
  // The first round reads the peer through SO_PEERPIDFD, the second through the forced pidfd_open
  // fallback.
  for (bool pinByProcessID : {false, true}) {
    SCOPED_TRACE(pinByProcessID ? "pidfd_open" : "SO_PEERPIDFD");
    // Forced before the client connects, so this round's identity is read the chosen way; it is
    // cleared after the first reply.
    detail::ForcePidfdOpenFallbackForTesting(pinByProcessID);
    Connection client = Client();
    // Before any exchange the client has no peer: process id 0 and no audit token.
    EXPECT_EQ(client.processIdentifier(), 0);
    EXPECT_FALSE(client.hasAuditToken());
    ASSERT_TRUE(Await(Echo(client, "x")->done));
    detail::ForcePidfdOpenFallbackForTesting(false);

    Connection serverEnd = LastAccepted();
    // Both ends live in this process, so every identifier must match this process's own.
    for (const Connection* end : {&serverEnd, &client}) {
      EXPECT_EQ(end->processIdentifier(), ::getpid());
      EXPECT_EQ(end->effectiveUserIdentifier(), ::geteuid());
      EXPECT_EQ(end->effectiveGroupIdentifier(), ::getegid());
      ASSERT_TRUE(end->hasAuditToken());
      AuditToken token = end->auditToken();
      EXPECT_EQ(token.val[1], ::geteuid());
      EXPECT_EQ(token.val[2], ::getegid());
      EXPECT_EQ(token.val[3], ::getuid());
      EXPECT_EQ(token.val[4], ::getgid());
      EXPECT_EQ(token.val[5], static_cast<uint32_t>(::getpid()));
      EXPECT_NE(token.pidVersion(), 0u);
      auto process = end->peerProcess();
      ASSERT_NE(process, nullptr);
      EXPECT_GE(process->pidfd(), 0);
      EXPECT_TRUE(end->peerIsSameProcess());
    }
    // Ends this round's connection before the next round forces another mode.
    client.invalidate();
  }
}

TEST_F(XPCConnectionTest, ARefusedClientIsInvalidated) {
  auto serverEndInvalidated = std::make_shared<Semaphore>();
  decide_ = [serverEndInvalidated](Connection& connection) {
    connection.setInvalidationHandler([serverEndInvalidated] { serverEndInvalidated->signal(); });
    // Refuses the client; its listener-side connection is invalidated too.
    return false;
  };
  Connection client(kService);
  auto invalidated = std::make_shared<Semaphore>();
  auto interrupted = std::make_shared<std::atomic<bool>>(false);
  client.setRemoteObjectInterface(kTestProtocol);
  client.setInvalidationHandler([invalidated] { invalidated->signal(); });
  client.setInterruptionHandler([interrupted] { *interrupted = true; });
  client.resume();
  auto call = Echo(client, "refused");
  ASSERT_TRUE(Await(call->done));
  ASSERT_TRUE(call->error);
  // A refused client's pending call fails with kConnectionInvalid.
  EXPECT_TRUE(call->error->is(kHVCocoaErrorDomain, kConnectionInvalid)) << Describe(*call->error);
  ASSERT_TRUE(Await(*invalidated));
  ASSERT_TRUE(Await(*serverEndInvalidated));
  EXPECT_FALSE(client.isValid());
  // Refusal invalidates without calling the interruption handler.
  EXPECT_FALSE(*interrupted);

  // Calls on an already invalidated connection fail the same way.
  auto later = Echo(client, "again");
  ASSERT_TRUE(Await(later->done));
  EXPECT_TRUE(later->error && later->error->is(kHVCocoaErrorDomain, kConnectionInvalid));
}

// A method whose handler keeps the reply block, so the call stays pending.
const Method<Reply<bool>> kHold{"holdWithReply:"};
// Its handler discards the reply block, so no reply is ever sent.
const Method<Reply<bool>> kDrop{"dropWithReply:"};

TEST_F(XPCConnectionTest, EitherSideCanInvalidate) {
  for (bool serverSide : {false, true}) {
    SCOPED_TRACE(serverSide ? "listener side" : "client side");
    struct Held {
      std::mutex lock;
      std::vector<std::function<void(bool)>> replies;
      Semaphore arrived;
    };
    auto held = std::make_shared<Held>();
    auto object = std::make_shared<ExportedObject>();
    // Keeping the reply block leaves the call pending on both sides.
    object->implement(kHold, [held](std::function<void(bool)> reply) {
      std::lock_guard guard(held->lock);
      held->replies.push_back(std::move(reply));
      held->arrived.signal();
    });
    auto serverEndInvalidated = std::make_shared<Semaphore>();
    // Each round builds a new object and semaphore, so signals from the previous round cannot
    // satisfy this one.
    decide_ = [object, serverEndInvalidated](Connection& connection) {
      connection.setExportedInterface(Protocol("Holder", {kHold}));
      connection.setExportedObject(object);
      connection.setInvalidationHandler([serverEndInvalidated] { serverEndInvalidated->signal(); });
      connection.resume();
      return true;
    };
    Connection client = Client(Protocol("Holder", {kHold}));
    auto clientInvalidated = std::make_shared<Semaphore>();
    client.setInvalidationHandler([clientInvalidated] { clientInvalidated->signal(); });
    auto pending = std::make_shared<CallResult>();
    client
        .remoteObjectProxyWithErrorHandler([pending](const HVError& error) {
          pending->error = error;
          pending->done.signal();
        })
        .call(kHold, [pending](bool) { pending->done.signal(); });
    // The call is held by the listener side when the connection ends.
    ASSERT_TRUE(Await(held->arrived));
    if (serverSide) {
      LastAccepted().invalidate();
    } else {
      client.invalidate();
    }
    ASSERT_TRUE(Await(pending->done));
    ASSERT_TRUE(pending->error);
    // A pending call is settled with kConnectionInvalid whichever side ended the connection.
    EXPECT_TRUE(pending->error->is(kHVCocoaErrorDomain, kConnectionInvalid)) << Describe(*pending->error);
    ASSERT_TRUE(Await(*clientInvalidated));
    ASSERT_TRUE(Await(*serverEndInvalidated));
    EXPECT_FALSE(client.isValid());
    EXPECT_FALSE(LastAccepted().isValid());
    std::lock_guard guard(held->lock);
    held->replies.clear();  // answering a dead connection goes nowhere
  }
}

TEST_F(XPCConnectionTest, TheLastHandleOfAClientInvalidatesIt) {
  auto serverEndInvalidated = std::make_shared<Semaphore>();
  decide_ = [this, serverEndInvalidated](Connection& connection) {
    connection.setInvalidationHandler([serverEndInvalidated] { serverEndInvalidated->signal(); });
    server_.serve(connection);
    return true;
  };
  {
    // The only handle to this client lives in this block.
    Connection client = Client();
    // The echo ensures the listener accepted the connection before the handle goes.
    ASSERT_TRUE(Await(Echo(client, "x")->done));
  }
  // Dropping the last handle ends the connection, and the listener side sees the invalidation.
  EXPECT_TRUE(Await(*serverEndInvalidated));
}

TEST_F(XPCConnectionTest, UnknownSelectorsAndMismatchedTypesAreRefused) {
  const Method<Reply<bool>> missing{"missingWithReply:"};
  const Method<int64_t> missingNote{"missingNote:"};
  // A copy of the test server's object with kDrop added.
  auto object = std::make_shared<ExportedObject>(*server_.object());
  object->implement(kDrop, [](std::function<void(bool)>) {});
  decide_ = [object](Connection& connection) {
    // The exported interface leaves out kNote and the missing methods.
    connection.setExportedInterface(Protocol("Test+Drop", {kEcho, kNotes, kDrop}));
    connection.setExportedObject(object);
    connection.resume();
    return true;
  };
  // The client's remote interface claims methods that the listener side does not export.
  Connection client = Client(Protocol("Skewed", {kEcho, kNotes, kDrop, missing, missingNote, kNote}));

  // Sends through a proxy whose error handler fills result, and expects kConnectionReplyInvalid.
  auto expectRefusal = [&](auto send, const char* what) {
    auto result = std::make_shared<CallResult>();
    send(client.remoteObjectProxyWithErrorHandler([result](const HVError& error) {
      result->error = error;
      result->done.signal();
    }),
         result);
    ASSERT_TRUE(Await(result->done)) << what;
    ASSERT_TRUE(result->error) << what;
    EXPECT_TRUE(result->error->is(kHVCocoaErrorDomain, kConnectionReplyInvalid)) << what << Describe(*result->error);
  };
  expectRefusal([&](RemoteProxy proxy, auto result) { proxy.call(missing, [result](bool) { result->done.signal(); }); },
                "unknown selector");
  // A handler that discards its reply block also ends in kConnectionReplyInvalid.
  expectRefusal([&](RemoteProxy proxy, auto result) { proxy.call(kDrop, [result](bool) { result->done.signal(); }); },
                "reply block dropped");
  // kWhoAmI is not in the Skewed protocol given to this client.
  expectRefusal(
      [&](RemoteProxy proxy, auto result) {
        proxy.call(kWhoAmI, [result](int64_t, int64_t, int64_t) { result->done.signal(); });
      },
      "not in the proxy's own remote interface");

  // One-way messages the peer does not know are dropped; the connection goes on.
  client.remoteObjectProxy().call(missingNote, 1);
  client.remoteObjectProxy().call(kNote, 2);  // exported object has it, the exported interface does not
  // The echo after the two dropped notes shows the connection still works.
  auto after = Echo(client, "still here");
  ASSERT_TRUE(Await(after->done));
  EXPECT_EQ(after->text, "still here");
  EXPECT_TRUE(client.isValid());

  // Same selector, other argument types: refused, not misread.
  Connection skewed = Client(Protocol("Skewed", {Method<int64_t, Reply<std::string>>{"echo:reply:"}}));
  // The selector matches echo but the argument type differs.
  auto typed = std::make_shared<CallResult>();
  skewed
      .remoteObjectProxyWithErrorHandler([typed](const HVError& error) {
        typed->error = error;
        typed->done.signal();
      })
      .call(Method<int64_t, Reply<std::string>>{"echo:reply:"}, 5, [typed](std::string) { typed->done.signal(); });
  ASSERT_TRUE(Await(typed->done));
  ASSERT_TRUE(typed->error);
  // Mismatched argument types are refused with kConnectionReplyInvalid.
  EXPECT_TRUE(typed->error->is(kHVCocoaErrorDomain, kConnectionReplyInvalid));
}

TEST_F(XPCConnectionTest, TheListenerSideCanCallTheClient) {
  // As the install notifier does: configure, resume, send before answering the delegate.
  const Method<std::string, double> progress{"progress:percentage:"};
  // Configures, serves and sends progress before returning true, so the message is queued before
  // the delegate answers.
  decide_ = [this, progress](Connection& connection) {
    connection.setRemoteObjectInterface(Protocol("Progress", {progress}));
    server_.serve(connection);
    connection.remoteObjectProxy().call(progress, "com.corvane.vpn", 0.0);
    return true;
  };
  struct Seen {
    Semaphore done;
    std::string module;
    double percentage = -1;
  };
  auto seen = std::make_shared<Seen>();
  auto object = std::make_shared<ExportedObject>();
  object->implement(progress, [seen](std::string module, double percentage) {
    seen->module = module;
    seen->percentage = percentage;
    seen->done.signal();
  });
  // With Options::Privileged the client looks only at the system path, where this listener lives.
  Connection client(kService, Options::Privileged);
  client.setExportedInterface(Protocol("Progress", {progress}));
  client.setExportedObject(object);
  client.setRemoteObjectInterface(kTestProtocol);
  client.resume();
  // The echo ensures the connection is accepted; progress then arrives at the client's exported
  // object.
  ASSERT_TRUE(Await(Echo(client, "initiate")->done));
  ASSERT_TRUE(Await(seen->done));
  EXPECT_EQ(seen->module, "com.corvane.vpn");
  EXPECT_EQ(seen->percentage, 0.0);
}

// A raw client: sends bytes, then reports whether the listener closed the socket.
bool ListenerDropsAfter(const std::string& socketPath, const Data& bytes) {
  // A plain socket, bypassing Connection, so any bytes can be sent.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The length limit keeps the final byte of sun_path zero from the value initialization.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // A failed connect counts as not dropped, so the test fails.
    return false;
  }
  // A receive timeout of kWaitSeconds makes a listener that never closes fail recv instead of
  // hanging the test.
  timeval limit{static_cast<time_t>(testing::kWaitSeconds), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  char buffer[256];
  ssize_t count;
  // Drains whatever the listener sends until end of stream or an error.
  while ((count = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
  }
  // End of stream or a reset counts as closed; a timeout does not. errno is consulted only when
  // recv returned an error.
  const bool closed = count == 0 || errno == ECONNRESET;
  ::close(fd);
  return closed;
}

// Builds a frame as a 4-byte big-endian length followed by a binary property list: a 300-byte body
// gets the prefix 00 00 01 2C.
Data Framed(const Value& value) {
  auto body = plist::Serialize(value, plist::Format::Binary);
  const uint32_t length = static_cast<uint32_t>(body->size());
  Data frame(4 + body->size());
  frame[0] = static_cast<uint8_t>(length >> 24);
  frame[1] = static_cast<uint8_t>(length >> 16);
  frame[2] = static_cast<uint8_t>(length >> 8);
  frame[3] = static_cast<uint8_t>(length);
  std::memcpy(frame.data() + 4, body->data(), body->size());
  return frame;
}

TEST_F(XPCConnectionTest, MalformedMessagesDropOnlyTheirConnection) {
  struct Lines {
    std::mutex lock;
    std::vector<std::string> lines;
  };
  auto log = std::make_shared<Lines>();
  // Collects log lines to count how many mention malformed input.
  SetLogHandler([log](const std::string& line) {
    std::lock_guard guard(log->lock);
    log->lines.push_back(line);
  });
  // Connected before the bad input, to show it survives.
  Connection bystander = Client();
  ASSERT_TRUE(Await(Echo(bystander, "before")->done));

  Data garbage(64 << 10);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 7919);
  Data flood;
  // Each junk frame's prefix announces five bytes and five follow, so framing holds and only the
  // content is bad.
  for (int i = 0; i < 200; ++i) flood.insert(flood.end(), {0, 0, 0, 5, 'j', 'u', 'n', 'k', '!'});
  const struct {
    const char* name;
    Data bytes;
  } cases[] = {
      {"garbage", garbage},
      {"a flood of junk frames", flood},
      {"a huge length prefix", Data{0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}},
      {"just over the limit", Data{0x00, 0x40, 0x00, 0x01}},
      {"an empty frame", Data{0, 0, 0, 0}},
      {"a plist of the wrong shape", Framed(Value::List({"selector", "echo:reply:"}))},
      {"a reply id of the wrong type",
       Framed(Value::Dict({{"selector", "echo:reply:"}, {"arguments", Value::List({"x"})}, {"reply", "one"}}))},
      {"a reply to nothing", Framed(Value::Dict({{"replyTo", 42}, {"arguments", Value::List({})}}))},
      {"a control message from a client", Framed(Value::Dict({{"control", "invalidated"}}))},
  };
  const std::string path = listener_->socketPath();
  // Each case uses a fresh raw connection that the listener must close.
  for (const auto& example : cases) EXPECT_TRUE(ListenerDropsAfter(path, example.bytes)) << example.name;

  // The listener and the connection that behaved are untouched.
  auto after = Echo(bystander, "after");
  ASSERT_TRUE(Await(after->done));
  EXPECT_EQ(after->text, "after");
  // A new client proves the listener still accepts connections.
  Connection newcomer = Client();
  auto fresh = Echo(newcomer, "new");
  ASSERT_TRUE(Await(fresh->done));
  EXPECT_EQ(fresh->text, "new");

  // The handler is removed before counting, so no more lines arrive during the count.
  SetLogHandler(nullptr);
  std::lock_guard guard(log->lock);
  size_t malformed = 0;
  for (const std::string& line : log->lines) malformed += line.find("malformed") != std::string::npos;
  EXPECT_EQ(malformed, std::size(cases));  // one line per dropped connection, however much it sent
}

TEST_F(XPCConnectionTest, ListenersCheckInOncePerServiceAndReplaceStaleSockets) {
  const std::string path = listener_->socketPath();
  // The listener's socket lies under the scratch root's var/run/xpc, named by the service.
  EXPECT_EQ(path, root_.path() + "/var/run/xpc/" + kService);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The socket is world-writable so any user's client can connect.
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  EXPECT_EQ(info.st_uid, 0u);
  ASSERT_EQ(::stat((root_.path() + "/var/run/xpc").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);

  Listener second(kService);
  HVError error;
  // A second listener for a service that is still served fails with EADDRINUSE.
  EXPECT_FALSE(second.resume(&error));
  EXPECT_EQ(error.code(), EADDRINUSE);

  // A socket left by a process that died, and a plain file, are both replaced.
  const std::string deadService = "com.corvane.test.dead";
  const std::string deadPath = root_.path() + "/var/run/xpc/" + deadService;
  int dead = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, deadPath.c_str(), sizeof address.sun_path - 1);
  // Binding creates a socket file; closing it leaves the file with nobody listening.
  ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(dead);
  // Round 0 meets the stale socket, round 1 the plain file written at the end of round 0.
  for (int round = 0; round < 2; ++round) {
    Listener revived(deadService);
    revived.setDelegate([this](Listener&, Connection& connection) {
      server_.serve(connection);
      return true;
    });
    ASSERT_TRUE(revived.resume(&error)) << Describe(error);
    Connection client = Client(kTestProtocol, deadService);
    auto call = Echo(client, "revived");
    ASSERT_TRUE(Await(call->done));
    EXPECT_EQ(call->text, "revived");
    revived.invalidate();
    // An invalidated listener's name is gone: clients find no such service.
    EXPECT_NE(::access(deadPath.c_str(), F_OK), 0);
    Connection late = Client(kTestProtocol, deadService);
    auto gone = Echo(late, "gone");
    ASSERT_TRUE(Await(gone->done));
    EXPECT_TRUE(gone->error && gone->error->is(kHVCocoaErrorDomain, kConnectionInvalid));
    // Leaves a regular file at the path for the next round to replace.
    ASSERT_TRUE(fs::WriteFileAtomically(deadPath, std::string_view("stale")));
  }

  // A name with path separators is refused with EINVAL before anything is bound.
  Listener badName("../escape");
  EXPECT_FALSE(badName.resume(&error));
  EXPECT_EQ(error.code(), EINVAL);
}

TEST(XPCServicePaths, DomainsFollowPrivilegeAndUser) {
  testing::ScratchRoot root;
  const std::string system = root.path() + "/var/run/xpc/s";
  const std::string user = root.path() + "/var/run/xpc/user/501/s";
  // uid 0 uses the system domain; any other uid gets a per-user directory unless privileged.
  EXPECT_EQ(ListenerSocketPath("s", Options::None, 0), system);
  EXPECT_EQ(ListenerSocketPath("s", Options::None, 501), user);
  EXPECT_EQ(ListenerSocketPath("s", Options::Privileged, 501), system);
  EXPECT_EQ(ClientSocketPaths("s", Options::None, 0), std::vector<std::string>{system});
  EXPECT_EQ(ClientSocketPaths("s", Options::Privileged, 501), std::vector<std::string>{system});
  // A non-privileged client with a nonzero uid tries its user path first, then the system path.
  EXPECT_EQ(ClientSocketPaths("s", Options::None, 501), (std::vector<std::string>{user, system}));
  // Empty, dot-leading, slash, space and non-ASCII names are all refused.
  for (const char* bad : {"", ".hidden", "a/b", "a b", "com.corvane.\xc3\xa9"})
    EXPECT_FALSE(IsValidServiceName(bad)) << bad;
  EXPECT_TRUE(IsValidServiceName("com.corvane.agent-credentials_2"));
}

}  // namespace
}  // namespace cv::xpc
