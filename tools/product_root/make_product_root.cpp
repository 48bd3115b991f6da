// make-product-root: lays out the installed product in a root folder (see product_root.h).
//
//   make-product-root [--cloud-state DIR] [--poll-seconds N] [--bootstrap-token TOKEN] [--log LEVEL]
//                     [--pki DIR] [--program PATH]... [--no-credentials-daemon] [--no-launchd-tools] ROOT

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "cloudsim/endpoint.h"
#include "platform/fs/files.h"
#include "tools/product_root/product_root.h"

namespace {

// Prints usage to standard error and returns exit code 2 for a bad command line.
int Usage() {
  std::fprintf(stderr,
               "usage: make-product-root [--cloud-state DIR] [--poll-seconds N] [--bootstrap-token TOKEN]\n"
               "                         [--log debug|info|warn|error] [--pki DIR] [--program PATH]...\n"
               "                         [--no-credentials-daemon] [--no-launchd-tools] ROOT\n"
               "\n"
               "  --cloud-state DIR      point hvnc.ini at the local cloud running from this state folder\n"
               "  --poll-seconds N       the cloud library's push poll time (default 25)\n"
               "  --bootstrap-token T    leave the installer's bootstrap token for the agent\n"
               "  --log LEVEL            switch logging on at this level, output to the agent's log file\n"
               "  --pki DIR              write the test PKI (keys, certificates, chains) into DIR\n"
               "  --program PATH         one more program for the agent folder, signed like the others\n");
  return 2;
}

// Reports a fatal error and returns exit code 1.
int Fail(const std::string& message) {
  std::fprintf(stderr, "make-product-root: %s\n", message.c_str());
  return 1;
}

}  // namespace

// Parses options, resolves and creates the root, sets CORVANE_ROOT, optionally reads the local
// cloud endpoint, then lays out the product and prints the paths it made.
int main(int argc, char** argv) {
  cv::product::ProductRootOptions options;
  std::string root;
  std::string cloudState;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // An option that needs a value matches only when one follows; as last argument it falls
    // through to the usage branch below.
    const bool hasValue = i + 1 < argc;
    if (option == "--no-credentials-daemon") {
      // An empty name means no credentials daemon; the closing summary line tests the same
      // emptiness.
      options.products.credentialsDaemon.clear();
    } else if (option == "--no-launchd-tools") {
      options.launchdTools = false;
    } else if (option == "--cloud-state" && hasValue) {
      cloudState = argv[++i];
    } else if (option == "--poll-seconds" && hasValue) {
      // The whole argument must be a number from 1 to 3600: "30" passes, "30s" fails on the end
      // check, "0" on the range, and an overflowing value on errno.
      char* end = nullptr;
      errno = 0;
      const long seconds = std::strtol(argv[++i], &end, 10);
      if (errno != 0 || *end != '\0' || seconds < 1 || seconds > 3600) return Usage();
      options.pushPollSeconds = static_cast<int>(seconds);
    } else if (option == "--bootstrap-token" && hasValue) {
      options.bootstrapToken = argv[++i];
    } else if (option == "--log" && hasValue) {
      options.logLevel = argv[++i];
    } else if (option == "--pki" && hasValue) {
      options.pkiFolder = argv[++i];
    } else if (option == "--program" && hasValue) {
      // May be repeated; each value is appended in order.
      options.additionalPrograms.emplace_back(argv[++i]);
    } else if (option.starts_with("-") || !root.empty()) {
      return Usage();
    } else {
      root = option;
    }
  }
  if (root.empty()) return Usage();

  // Symbolic links resolved, so that no spelling of "/" gets through.
  std::error_code failure;
  // weakly_canonical resolves symbolic links in the existing part of the path and normalises it,
  // so a link to the real root or a spelling like "/." compares equal to "/" below.
  std::filesystem::path absolute = std::filesystem::absolute(root, failure);
  if (!failure) absolute = std::filesystem::weakly_canonical(absolute, failure);
  if (failure) return Fail("cannot resolve the root " + root + ": " + failure.message());
  if (absolute == "/") return Fail("refusing to lay out the product in the real root");
  HVError error;
  if (!cv::fs::CreateDirectories(absolute.string(), 0755, &error)) {
    return Fail("cannot create the root " + root + ": " + error.localizedDescription());
  }
  // Every fixed path of the product resolves under this root from here on.
  ::setenv("CORVANE_ROOT", absolute.c_str(), 1);

  // Without --cloud-state the options keep their default cloud.
  if (!cloudState.empty()) {
    auto endpoint = cloudsim::ReadEndpoint(cloudState, &error);
    if (!endpoint) return Fail("no running cloud in " + cloudState + ": " + error.localizedDescription());
    options.cloud = *endpoint;
  }
  auto made = cv::product::MakeProductRoot(options, &error);
  if (!made) return Fail(error.localizedDescription());

  std::printf("root:              %s\n", made->root.c_str());
  std::printf("agent folder:      %s\n", made->agentFolder.c_str());
  std::printf("agent job:         %s\n", made->agentJob.c_str());
  std::printf("agent log:         %s\n", made->agentLog.c_str());
  // Optional items are printed only when MakeProductRoot made them, shown by a non-empty path.
  if (!made->hvncIni.empty()) std::printf("cloud library:     %s\n", made->hvncIni.c_str());
  if (!made->logConfiguration.empty()) std::printf("log configuration: %s\n", made->logConfiguration.c_str());
  if (!made->bootstrapTokenFile.empty()) std::printf("bootstrap token:   %s\n", made->bootstrapTokenFile.c_str());
  if (options.products.credentialsDaemon.empty()) std::printf("(no cvcredentialsd installed)\n");
  return 0;
}
