// The installed product in a root folder, as the installer would leave it on the Mac: the agent
// folder with the signed programs and the cloud library's network component and configuration,
// the platform anchors the signatures chain to, the agent's launch job, the launchd tools, and
// optionally the log configuration and the installer's bootstrap token. Used by the integration
// tests, the demo and the start-up benchmark.
//
// Everything is laid out under the current root (CORVANE_ROOT, see platform/core/root_path.h);
// the real root is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsim/endpoint.h"
#include "platform/core/error.h"
#include "platform/core/value.h"
#include "tools/pki/test_pki.h"

namespace cv::product {

inline constexpr std::string_view kAgentJobLabel = "com.corvane.agent";
inline constexpr std::string_view kAgentJobFile = "/Library/LaunchDaemons/com.corvane.agent.plist";
inline constexpr std::string_view kAgentLogFile = "/Library/Logs/Corvane/agent/com.corvane.agent.log";
// Where the local cloud's certificate authority is trusted (the cloud library and HTTPS downloads).
inline constexpr std::string_view kCloudTrustFile = "/Library/Security/Trust/cloudsim-ca.pem";

// What this build made, and the job file of the source tree.
struct BuiltProducts {
  std::string agent;              // cvagentd
  std::string credentialsDaemon;  // cvcredentialsd; empty while the build has no such program
  std::string networkComponent;   // libhvnc.so
  std::string agentJob;           // agent/com.corvane.agent.plist

  static BuiltProducts OfThisBuild();
};

struct ProductRootOptions {
  BuiltProducts products = BuiltProducts::OfThisBuild();
  // More programs for the agent folder (clients of the credentials daemon, tools), signed like
  // the agent and installed under their file names.
  std::vector<std::string> additionalPrograms;

  // The local cloud hvnc.ini points at; its certificate authority becomes trusted in the root.
  // Without one there is no hvnc.ini (the agent then stops at its cloud library set-up).
  std::optional<cloudsim::Endpoint> cloud;
  int pushPollSeconds = 25;

  // Signs everything as team A of this PKI and installs its anchor as the platform anchor; a new
  // PKI when null. With `pkiFolder` set, its keys and certificates are written there (to sign
  // modules for the cloud, for example).
  const pki::TestPKI* pki = nullptr;
  std::string pkiFolder;
  uint32_t signingFlags = 0;

  // The log configuration, switched on at this level for the agent ("debug", "info", "warn",
  // "error") with output to the agent's log file; none when empty. The other programs log as soon
  // as the file exists.
  std::optional<std::string> logLevel;
  // The installer's one-shot bootstrap token file, root-owned 0644.
  std::optional<std::string> bootstrapToken;

  // launchd, launchctl and open where the system keeps them.
  bool launchdTools = true;
};

// The paths laid out (in the root); optional parts are empty when not asked for.
struct ProductRoot {
  std::string root;
  std::string agentFolder;
  std::string agentJob;
  std::string agentLog;
  std::string hvncIni;
  std::string logConfiguration;
  std::string bootstrapTokenFile;
};

std::optional<ProductRoot> MakeProductRoot(const ProductRootOptions& options, HVError* error = nullptr);

// The parts, for callers that change one of them in a root laid out before.

// The agent's job read from `jobSource`, with its paths resolved in the current root; checked
// with the launchd layer's job reader.
std::optional<Value> AgentJobInRoot(const std::string& jobSource, HVError* error = nullptr);
// The log configuration with the agent at `level` and output to file.
bool WriteLogConfiguration(std::string_view level, HVError* error = nullptr);
// RootPath("/tmp/com.agent.bootstrap"), root-owned, mode 0644.
bool WriteBootstrapToken(std::string_view token, HVError* error = nullptr);
// hvnc.ini in the agent folder pointing at the cloud, whose certificate authority is copied to
// kCloudTrustFile.
bool WriteCloudConfiguration(const cloudsim::Endpoint& cloud, int pushPollSeconds, HVError* error = nullptr);

}  // namespace cv::product
