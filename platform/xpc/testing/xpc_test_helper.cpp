// A separate process for the XPC tests.
//
//   xpc_test_helper serve <service>    listens, prints "ready", serves until its input closes
//   xpc_test_helper whoami <service> [privileged]
//                                      asks the service who it is; prints "<pid> <uid> <gid>" as the
//                                      server saw it, then "<pid> <uid>" of the server as seen here
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/xpc/connection.h"
#include "platform/xpc/listener.h"
#include "platform/xpc/testing/test_server.h"

using namespace cv::xpc;

namespace {

int Serve(const std::string& service) {
  testing::TestServer server;
  Listener listener(service);
  listener.setDelegate([&server](Listener&, Connection& connection) {
    server.serve(connection);
    return true;
  });
  HVError error;
  if (!listener.resume(&error)) {
    std::fprintf(stderr, "listen: %s\n", Describe(error).c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  listener.invalidate();
  return 0;
}

int WhoAmI(const std::string& service, Options options) {
  Connection connection(service, options);
  connection.setRemoteObjectInterface(testing::kTestProtocol);
  connection.resume();
  int status = 1;
  connection
      .synchronousRemoteObjectProxyWithErrorHandler(
          [](const HVError& error) { std::fprintf(stderr, "whoami: %s\n", Describe(error).c_str()); })
      .call(testing::kWhoAmI, [&](int64_t pid, int64_t uid, int64_t gid) {
        std::printf("%lld %lld %lld\n", static_cast<long long>(pid), static_cast<long long>(uid),
                    static_cast<long long>(gid));
        std::printf("%d %u\n", connection.processIdentifier(), connection.effectiveUserIdentifier());
        status = 0;
      });
  std::fflush(stdout);
  connection.invalidate();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "serve") == 0) return Serve(argv[2]);
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "whoami") == 0) {
    const bool privileged = argc == 4 && std::strcmp(argv[3], "privileged") == 0;
    return WhoAmI(argv[2], privileged ? Options::Privileged : Options::None);
  }
  std::fprintf(stderr, "usage: xpc_test_helper serve <service> | whoami <service> [privileged]\n");
  return 2;
}
