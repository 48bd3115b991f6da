// cloudsim: the local cloud as a program.
//
//   cloudsim --state DIR [--port N] [--host ADDRESS] [--tls-dir DIR] [--files DIR]
//            [--poll-seconds N] [--threads N]
//
// Serves until SIGTERM, SIGINT or SIGHUP; the chosen port is written to DIR/port and, with the
// URL and CA file, to DIR/endpoint.json.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cloudsim/server.h"
#include "platform/core/format.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: cloudsim --state DIR [--port N] [--host ADDRESS] [--tls-dir DIR] [--files DIR]\n"
               "                [--poll-seconds N] [--threads N]\n");
}

bool ParseNumber(const char* text, long minimum, long maximum, long* out) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < minimum || value > maximum) return false;
  *out = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  cloudsim::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (i + 1 >= argc) {
      Usage();
      return 2;
    }
    const char* value = argv[++i];
    long number = 0;
    if (option == "--state") {
      options.stateDir = value;
    } else if (option == "--tls-dir") {
      options.tlsDir = value;
    } else if (option == "--files") {
      options.filesDir = value;
    } else if (option == "--host") {
      options.host = value;
    } else if (option == "--port" && ParseNumber(value, 0, 65535, &number)) {
      options.port = static_cast<int>(number);
    } else if (option == "--poll-seconds" && ParseNumber(value, 0, 3600, &number)) {
      options.pollSeconds = static_cast<int>(number);
    } else if (option == "--threads" && ParseNumber(value, 4, 1024, &number)) {
      options.threads = static_cast<size_t>(number);
    } else {
      Usage();
      return 2;
    }
  }
  if (options.stateDir.empty()) {
    Usage();
    return 2;
  }

  // The server's threads inherit the mask, so only sigwait below sees these signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  cloudsim::Server server(options);
  HVError error;
  if (!server.start(&error)) {
    std::fprintf(stderr, "cloudsim: %s\n", cv::Format("%@", error).c_str());
    return 1;
  }
  std::printf("cloudsim: serving %s (state %s, CA %s)\n", server.baseURL().c_str(), server.options().stateDir.c_str(),
              server.caFile().c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  std::printf("cloudsim: stopping on signal %d\n", received);
  std::fflush(stdout);
  server.stop();
  return 0;
}
