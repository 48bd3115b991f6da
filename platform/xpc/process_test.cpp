// XPC between processes: the service in a helper process that dies and comes back, and clients
// running as another user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <sstream>

#include "platform/xpc/connection.h"
#include "platform/xpc/errors.h"
#include "platform/xpc/listener.h"
#include "platform/xpc/testing/test_server.h"
#include "platform/xpc/testing/test_support.h"

namespace cv::xpc {
namespace {

using testing::Await;
using testing::HelperProcess;

// Used by the restart test and by XPCPeerTest's listener.
constexpr const char* kService = "com.corvane.test.process";
// The uid and gid used for the unprivileged helpers; folder names and expected peer ids below are
// built from it, as in user/65534.
constexpr uid_t kNobody = 65534;

// The helper prints "ready" once serving, so waiting for that line keeps a client from looking the
// service up before the socket exists.
std::optional<HelperProcess> StartServer() {
  auto server = HelperProcess::Start({"serve", kService});
  if (!server || server->readLine() != "ready") return std::nullopt;
  return server;
}

// Filled by whichever of the reply block or the error handler runs; that one signals done, so a
// test waits on done and then checks which field is set.
struct Outcome {
  Semaphore done;
  std::optional<std::string> text;
  std::optional<HVError> error;
};

// Returns at once; the shared_ptr keeps the outcome alive for both handlers however long the
// answer takes.
std::shared_ptr<Outcome> Echo(const Connection& connection, std::string text) {
  auto outcome = std::make_shared<Outcome>();
  connection
      .remoteObjectProxyWithErrorHandler([outcome](const HVError& error) {
        outcome->error = error;
        outcome->done.signal();
      })
      .call(testing::kEcho, std::move(text), [outcome](std::string reply) {
        outcome->text = std::move(reply);
        outcome->done.signal();
      });
  return outcome;
}

TEST(XPCProcesses, AServerThatDiesInterruptsAndTheConnectionWorksWhenItReturns) {
  testing::ScratchRoot root;
  auto server = StartServer();
  ASSERT_TRUE(server);

  // Privileged makes the client look only in the system domain, where the helper, started by the
  // root test runner, checks in.
  Connection client(kService, Options::Privileged);
  client.setRemoteObjectInterface(testing::kTestProtocol);
  auto interrupted = std::make_shared<Semaphore>();
  auto invalidated = std::make_shared<std::atomic<bool>>(false);
  // Interruption and invalidation are counted apart: the test expects the first each time the
  // server goes and never the second.
  client.setInterruptionHandler([interrupted] { interrupted->signal(); });
  client.setInvalidationHandler([invalidated] { *invalidated = true; });
  client.resume();

  auto first = Echo(client, "one");
  ASSERT_TRUE(Await(first->done));
  EXPECT_EQ(first->text, "one");
  // processIdentifier follows the process actually reached, here the helper.
  EXPECT_EQ(client.processIdentifier(), server->pid());

  // The server ends while a call waits for its reply.
  auto lost = std::make_shared<Outcome>();
  // The reply block only signals; the test requires the error handler to have run, since the
  // server calls _exit before replying.
  client
      .remoteObjectProxyWithErrorHandler([lost](const HVError& error) {
        lost->error = error;
        lost->done.signal();
      })
      .call(testing::kExitWithoutReply, [lost](bool) { lost->done.signal(); });
  ASSERT_TRUE(Await(lost->done));
  ASSERT_TRUE(lost->error);
  EXPECT_TRUE(lost->error->is(kHVCocoaErrorDomain, kConnectionInterrupted)) << Describe(*lost->error);
  ASSERT_TRUE(Await(*interrupted));
  // kExitWithoutReply ends the helper with _exit(0), so its status is 0.
  EXPECT_EQ(server->finish(), 0);

  // While nobody serves, messages fail as interrupted and the connection stays usable.
  auto meanwhile = Echo(client, "nobody home");
  // With no server listening, a new call also fails as interrupted rather than invalidating the
  // connection.
  ASSERT_TRUE(Await(meanwhile->done));
  ASSERT_TRUE(meanwhile->error);
  EXPECT_TRUE(meanwhile->error->is(kHVCocoaErrorDomain, kConnectionInterrupted)) << Describe(*meanwhile->error);

  auto restarted = StartServer();
  ASSERT_TRUE(restarted);
  auto again = Echo(client, "two");
  ASSERT_TRUE(Await(again->done));
  EXPECT_EQ(again->text, "two");
  // The same client object now reports the restarted server's pid.
  EXPECT_EQ(client.processIdentifier(), restarted->pid());
  EXPECT_TRUE(client.isValid());
  EXPECT_FALSE(*invalidated);

  // Killed outright (no chance to invalidate anything): interrupted again.
  restarted->kill();
  // SIGKILL gives the server no chance to send anything, yet the closed connection again counts as
  // an interruption, not an invalidation.
  ASSERT_TRUE(Await(*interrupted));
  EXPECT_TRUE(client.isValid());
}

TEST(XPCProcesses, AUserServiceLivesInItsUsersDomain) {
  testing::ScratchRoot root;
  // Root's check-in sets up the folders, the user domains' parent among them.
  Listener system("com.corvane.test.system");
  // The runner is root, so this listener checks into the system domain.
  ASSERT_TRUE(system.resume());
  const HelperProcess::Credentials nobody{kNobody, kNobody};
  const std::string service = "com.corvane.test.user";

  // Started as nobody, so its euid is 65534 and ListenerSocketPath puts the socket under
  // user/65534.
  auto server = HelperProcess::Start({"serve", service}, nobody);
  ASSERT_TRUE(server);
  ASSERT_EQ(server->readLine(), "ready");
  const std::string folder = root.path() + "/var/run/xpc/user/65534";
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // Only the permission bits are compared: folder 0700 and socket 0600, the user-domain modes.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, kNobody);
  ASSERT_EQ(::stat((folder + "/" + service).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The user's own client finds it; it answers as the user.
  auto client = HelperProcess::Start({"whoami", service}, nobody);
  ASSERT_TRUE(client);
  auto seenByServer = client->readLine();
  auto seenByClient = client->readLine();
  const pid_t clientPid = client->pid();
  EXPECT_EQ(client->finish(), 0);
  // The server's line is the caller's pid, uid and gid; the client's line is the server's pid and
  // uid. Both sides must show nobody.
  EXPECT_EQ(seenByServer, std::to_string(clientPid) + " 65534 65534");
  EXPECT_EQ(seenByClient, std::to_string(server->pid()) + " 65534");

  // Root's lookups stay in the system domain, where the name does not exist.
  Connection rootClient(service);
  // Without Privileged, root's euid of 0 still makes ClientSocketPaths return only the
  // system-domain path, so the user's service is never found.
  rootClient.setRemoteObjectInterface(testing::kTestProtocol);
  rootClient.resume();
  auto missing = Echo(rootClient, "lost");
  ASSERT_TRUE(Await(missing->done));
  ASSERT_TRUE(missing->error);
  // A name with no socket fails as invalid, not interrupted, since there was never a server to
  // lose.
  EXPECT_TRUE(missing->error->is(kHVCocoaErrorDomain, kConnectionInvalid)) << Describe(*missing->error);
  EXPECT_EQ(server->finish(), 0);
}

// Runs the listener inside the test process and records each accepted connection, so a test can
// inspect the server side of a connection a helper made.
class XPCPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = std::make_unique<Listener>(kService);
    // peers_ is written here and read by OnlyPeer, hence the lock on both sides.
    listener_->setDelegate([this](Listener&, Connection& connection) {
      {
        std::lock_guard guard(lock_);
        peers_.push_back(connection);
      }
      server_.serve(connection);
      return true;
    });
    HVError error;
    ASSERT_TRUE(listener_->resume(&error)) << Describe(error);
  }

  Connection OnlyPeer() {
    std::lock_guard guard(lock_);
    // An empty Connection when none or several clients connected, so a test's ASSERT_TRUE(peer)
    // catches both.
    return peers_.size() == 1 ? peers_.front() : Connection();
  }

  testing::ScratchRoot root_;
  testing::TestServer server_;
  std::unique_ptr<Listener> listener_;
  std::mutex lock_;  // guards peers_
  std::vector<Connection> peers_;
};

TEST_F(XPCPeerTest, AnUnprivilegedClientIsSeenAsItsUser) {
  // "privileged" makes the nobody client look in the system domain, where this root listener
  // lives.
  auto client = HelperProcess::Start({"whoami", kService, "privileged"}, HelperProcess::Credentials{kNobody, kNobody});
  ASSERT_TRUE(client);
  auto seenByServer = client->readLine();
  auto seenByClient = client->readLine();
  const pid_t clientPid = client->pid();
  ASSERT_EQ(client->finish(), 0);
  ASSERT_TRUE(seenByServer && seenByClient);

  std::ostringstream expected;
  expected << clientPid << " " << kNobody << " " << kNobody;
  // The second line carries this process's pid, since the listener runs here, and root's uid 0.
  EXPECT_EQ(*seenByServer, expected.str());
  // And the client sees the service's process as root.
  EXPECT_EQ(*seenByClient, std::to_string(::getpid()) + " 0");

  Connection peer = OnlyPeer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer.processIdentifier(), clientPid);
  EXPECT_EQ(peer.effectiveUserIdentifier(), kNobody);
  AuditToken token = peer.auditToken();
  EXPECT_EQ(token.euid(), kNobody);
  EXPECT_EQ(token.egid(), kNobody);
  EXPECT_EQ(token.ruid(), kNobody);
  EXPECT_EQ(token.pid(), clientPid);
}

TEST_F(XPCPeerTest, ThePinnedPeerIsGoneOnceItsProcessEnds) {
  auto client = HelperProcess::Start({"whoami", kService});
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->readLine());
  Connection peer = OnlyPeer();
  ASSERT_TRUE(peer);
  auto process = peer.peerProcess();
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->pid(), client->pid());
  ASSERT_EQ(client->finish(), 0);
  // Reaped: its pid may now be reused, but the pidfd still names the process that ended.
  EXPECT_FALSE(process->isAlive());
  // isAlive polls the pidfd, which turned readable at exit, so it is false even if a new process
  // now holds the same pid; peerIsSameProcess must also turn false.
  EXPECT_FALSE(peer.peerIsSameProcess());
}

}  // namespace
}  // namespace cv::xpc
