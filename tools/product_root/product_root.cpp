/*
 * Lays out an installed copy of the product under the current root prefix. MakeProductRoot refuses
 * an empty prefix, creates the agent and log folders, installs a test PKI's anchors, copies and
 * signs the programs with team A's identity, then writes the optional cloud configuration, the
 * agent's launch job, the launchd tools, the optional log configuration and the optional bootstrap
 * token, in that order. The exported helpers can also be called alone on a root laid out earlier.
 * A failing step's error keeps that step's domain and code, with what was being done put in front
 * of its description.
 */
#include "tools/product_root/product_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <strings.h>

#include "agent/agent_paths.h"
#include "foundation/log_setup.h"
#include "platform/bundle/bundle.h"
#include "platform/core/format.h"
#include "platform/core/root_path.h"
#include "platform/fs/files.h"
#include "platform/launchd/job.h"
#include "platform/launchd/launchd_harness.h"
#include "platform/security/code_signer.h"
#include "platform/serialization/property_list.h"

namespace cv::product {

namespace {

constexpr std::string_view kNetworkComponentName = "libhvnc.so";
constexpr std::string_view kCloudConfigurationName = "hvnc.ini";
constexpr std::string_view kSharedUsersFolder = "/Users/Shared";
constexpr std::string_view kTemporaryFolder = "/tmp";

// Job keys that hold paths: the job file names Mac paths, the launchd layer uses them as they stand.
constexpr std::string_view kJobPathKeys[] = {"Program", "StandardInPath", "StandardOutPath", "StandardErrorPath",
                                             "WorkingDirectory"};

// Stores the failure through HVSetError and returns false, so a caller can return Fail(...) in one
// line.
bool Fail(HVError* error, HVError failure) {
  HVSetError(error, std::move(failure));
  return false;
}

// EINVAL in the POSIX domain marks input refused before any file is touched; the tests match on
// that code.
bool InvalidArgument(HVError* error, const std::string& description) {
  return Fail(error, HVError::WithDescription(std::string(kHVPOSIXErrorDomain), EINVAL, description));
}

// Puts what was being done in front of the cause, keeping the cause as the underlying error.
bool FailWhile(HVError* error, const std::string& doing, const HVError& cause) {
  // The cause's domain and code are kept, so a missing source still reports ENOENT. For example,
  // doing "Cannot sign X" with a cause reading "No such file" gives "Cannot sign X: No such file".
  HVError failure = HVError::WithDescription(cause.domain(), cause.code(),
                                             Format("%@: %@", doing, cause.localizedDescription()));
  failure.setUnderlyingError(cause);
  return Fail(error, std::move(failure));
}

// Returns the text after the last slash: "/a/b/tool" gives "tool", "tool" gives itself, and "dir/"
// gives an empty name.
std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SetMode(const std::string& path, mode_t mode, HVError* error) {
  // Sets the exact mode with chmod after the file is written, so the final bits do not depend on
  // how the write created the file.
  if (::chmod(path.c_str(), mode) == 0) return true;
  return Fail(error, HVError::Posix(errno, path));
}

std::string AgentFolder() { return RootPath(agent_paths::kAgentFolder); }

// Copies a program into place and signs it; its identifier is the bundle identifier it carries,
// as the platform's signing tool does, else its file name.
bool InstallSignedProgram(const std::string& source, const std::string& destination,
                          const security::SigningIdentity& identity, uint32_t flags, HVError* error) {
  // One cause collects whichever step fails first. The || chain stops at that step, so signing
  // never runs on a copy that failed to land.
  HVError cause;
  auto bytes = fs::ReadFile(source, &cause);
  if (!bytes || !fs::WriteFileAtomically(destination, *bytes, 0755, &cause) || !SetMode(destination, 0755, &cause)) {
    return FailWhile(error, Format("Cannot install %@ as %@", source, destination), cause);
  }
  security::SigningOptions options;
  options.flags = flags;
  // Only a bundle with a non-empty identifier sets options.identifier; otherwise the identifier is
  // left unset for SignCode.
  if (auto bundle = Bundle::ForExecutable(destination); bundle && !bundle->bundleIdentifier().empty()) {
    options.identifier = bundle->bundleIdentifier();
  }
  if (!security::SignCode(destination, identity, options, &cause)) {
    return FailWhile(error, Format("Cannot sign %@", destination), cause);
  }
  return true;
}

bool InstallPrograms(const ProductRootOptions& options, const security::SigningIdentity& identity,
                     HVError* error) {
  const std::string folder = AgentFolder();
  // Each pair is a source and its destination in the agent folder. The agent and the network
  // component are always listed; the credentials daemon is listed only when the build has one.
  std::vector<std::pair<std::string, std::string>> programs{
      {options.products.agent, folder + "/cvagentd"},
      {options.products.networkComponent, folder + "/" + std::string(kNetworkComponentName)}};
  if (!options.products.credentialsDaemon.empty()) {
    programs.emplace_back(options.products.credentialsDaemon, folder + "/cvcredentialsd");
  }
  // Extra programs keep their file names. Two sources with the same name therefore end at one
  // destination, and the later copy wins.
  for (const std::string& program : options.additionalPrograms) {
    programs.emplace_back(program, folder + "/" + BaseName(program));
  }
  for (const auto& [source, destination] : programs) {
    // An empty source is caught inside the loop, so programs listed before it are already
    // installed and signed when this returns.
    if (source.empty()) return InvalidArgument(error, Format("No program given for %@", destination));
    if (!InstallSignedProgram(source, destination, identity, options.signingFlags, error)) return false;
  }
  return true;
}

bool InstallAgentJob(const std::string& jobSource, HVError* error) {
  // The job is read, rebased and checked before anything is written, so a job that fails the check
  // writes no file.
  auto job = AgentJobInRoot(jobSource, error);
  if (!job) return false;
  const std::string path = RootPath(kAgentJobFile);
  HVError cause;
  // launchd skips job files that group or others may write.
  if (!fs::CreateDirectories(RootPath("/Library/LaunchDaemons"), 0755, &cause) ||
      !plist::WriteFile(path, *job, &cause, plist::Format::XML, 0644) || !SetMode(path, 0644, &cause)) {
    return FailWhile(error, Format("Cannot write the agent's job %@", path), cause);
  }
  return true;
}

bool KnownLogLevel(std::string_view level) {
  for (const char* known : {"debug", "info", "warn", "error"}) {
    // The match is case-insensitive and exact in length: "DEBUG" matches, "deb" fails the size
    // test, and "verbose" matches nothing.
    if (level.size() == std::string_view(known).size() && ::strncasecmp(level.data(), known, level.size()) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

BuiltProducts BuiltProducts::OfThisBuild() {
  // The paths come from build-time macros, in the struct's field order: agent, credentials daemon,
  // network component, job source.
  return {CORVANE_BUILT_CVAGENTD, CORVANE_BUILT_CVCREDENTIALSD, CORVANE_BUILT_HVNC, CORVANE_AGENT_JOB_SOURCE};
}

std::optional<Value> AgentJobInRoot(const std::string& jobSource, HVError* error) {
  HVError cause;
  auto job = plist::ReadFile(jobSource, &cause);
  if (!job) {
    FailWhile(error, Format("Cannot read the agent's job %@", jobSource), cause);
    return std::nullopt;
  }
  if (!job->isDictionary()) {
    InvalidArgument(error, Format("The agent's job %@ is not a dictionary", jobSource));
    return std::nullopt;
  }
  // Each path key holding a string is moved under the root; for example, StandardOutPath becomes
  // RootPath of its value. Keys that are missing or not strings are left alone.
  for (std::string_view key : kJobPathKeys) {
    if (const Value* path = job->find(key); path && path->isString()) (*job)[key] = RootPath(*path->string());
  }
  // Only the first argument, the program path, is rebased; the other arguments stay as written.
  if (auto found = job->dictionary()->find("ProgramArguments"); found != job->dictionary()->end()) {
    if (Array* arguments = found->second.array(); arguments && !arguments->empty() && arguments->front().isString()) {
      arguments->front() = RootPath(*arguments->front().string());
    }
  }
  // Validation runs after the rewrite, so it sees the paths the root's launchd will use. A
  // dictionary holding only a Label passes the dictionary test above but fails here.
  if (!launchd::ParseJob(*job, &cause)) {
    FailWhile(error, Format("The agent's job %@ is not a valid launchd job", jobSource), cause);
    return std::nullopt;
  }
  return job;
}

bool WriteLogConfiguration(std::string_view level, HVError* error) {
  // The level is checked before any folder is made, so an unknown level writes nothing.
  if (!KnownLogLevel(level)) {
    return InvalidArgument(error, Format("Unknown log level \"%@\" (debug, info, warn or error)", level));
  }
  // The level is stored as given, so "DEBUG" is written in capitals. Only the Agent component is
  // set.
  const Value configuration = Value::Dict(
      {{"Components", Value::Dict({{"Agent", std::string(level)}})}, {"OutputToFile", true}});
  const std::string path = RootPath(kHVLogConfigurationPath);
  HVError cause;
  // The shared users folder is created first because the configuration file lives there and the
  // write needs its parent.
  if (!fs::CreateDirectories(RootPath(kSharedUsersFolder), 0755, &cause) ||
      !fs::CreateDirectories(RootPath(kHVLogDirectory), 0755, &cause) ||
      !plist::WriteFile(path, configuration, &cause, plist::Format::XML, 0644)) {
    return FailWhile(error, Format("Cannot write the log configuration %@", path), cause);
  }
  return true;
}

bool WriteBootstrapToken(std::string_view token, HVError* error) {
  // Empty text, and text holding a NUL byte, are refused with EINVAL before anything is written.
  if (token.empty() || token.find('\0') != std::string_view::npos) {
    return InvalidArgument(error, "The bootstrap token must be a non-empty text");
  }
  const std::string folder = RootPath(kTemporaryFolder);
  const std::string path = RootPath(agent_paths::kBootstrapTokenFile);
  HVError cause;
  // Checked before creation, so only a temporary folder this call made gets the sticky,
  // world-writable 01777 mode; an existing folder keeps its mode.
  const bool folderExisted = fs::IsDirectory(folder);
  // The file is created with its mode first, and the token bytes are then written in place.
  if (!fs::CreateDirectories(folder, 0755, &cause) || (!folderExisted && !SetMode(folder, 01777, &cause)) ||
      !fs::CreateFileWithPermissions(path, 0644, &cause) ||
      !fs::WriteFileInPlace(path, std::span(reinterpret_cast<const uint8_t*>(token.data()), token.size()), &cause)) {
    return FailWhile(error, Format("Cannot write the bootstrap token %@", path), cause);
  }
  // The agent reads the token only from a root-owned file.
  if (::chown(path.c_str(), 0, 0) != 0) {
    // errno is saved before RemoveItem can change it. The file is removed, so no token with
    // another owner is left behind.
    const int code = errno;
    fs::RemoveItem(path);
    return FailWhile(error, Format("The bootstrap token %@ must be owned by root", path), HVError::Posix(code, path));
  }
  return true;
}

bool WriteCloudConfiguration(const cloudsim::Endpoint& cloud, int pushPollSeconds, HVError* error) {
  // Both bounds are inclusive: 1 and 3600 pass, 0 and 3601 fail. Both checks run before any file
  // is touched.
  if (pushPollSeconds < 1 || pushPollSeconds > 3600) {
    return InvalidArgument(error, Format("The push poll time %d is outside 1...3600 seconds", pushPollSeconds));
  }
  if (!cloud.url.starts_with("https://")) {
    return InvalidArgument(error, Format("The cloud endpoint %@ is not an https URL", cloud.url));
  }
  // The copy names the authority's place inside the root, so hvnc.ini points there rather than at
  // the caller's file.
  cloudsim::Endpoint trusted = cloud;
  trusted.caFile = RootPath(kCloudTrustFile);
  const std::string ini = AgentFolder() + "/" + std::string(kCloudConfigurationName);
  HVError cause;
  auto authority = fs::ReadFile(cloud.caFile, &cause, 1 << 20);
  // The authority is copied before hvnc.ini is written, so a failed copy leaves no configuration
  // pointing at it.
  if (!authority || !fs::CreateDirectories(RootPath("/Library/Security/Trust"), 0755, &cause) ||
      !fs::WriteFileAtomically(trusted.caFile, *authority, 0644, &cause)) {
    return FailWhile(error, Format("Cannot trust the cloud's certificate authority %@", cloud.caFile), cause);
  }
  if (!fs::CreateDirectories(AgentFolder(), 0755, &cause) ||
      !fs::WriteFileAtomically(ini, cloudsim::HvncIni(trusted, pushPollSeconds), 0644, &cause)) {
    return FailWhile(error, Format("Cannot write %@", ini), cause);
  }
  return true;
}

std::optional<ProductRoot> MakeProductRoot(const ProductRootOptions& options, HVError* error) {
  ProductRoot made;
  made.root = RootPrefix();
  // An empty prefix means the real root; refusing here keeps the layout out of it.
  if (made.root.empty()) {
    InvalidArgument(error, "Refusing to lay out the product in the real root; set CORVANE_ROOT to a folder");
    return std::nullopt;
  }
  made.agentFolder = AgentFolder();
  made.agentJob = RootPath(kAgentJobFile);
  made.agentLog = RootPath(kAgentLogFile);

  HVError cause;
  // launchd opens the job's output file but does not make its folder.
  if (!fs::CreateDirectories(made.agentFolder, 0755, &cause) ||
      !fs::CreateDirectories(RootPath(kHVLogDirectory), 0755, &cause)) {
    FailWhile(error, Format("Cannot create the product's folders in %@", made.root), cause);
    return std::nullopt;
  }

  // Declared in this scope so the generated PKI outlives the reference taken below.
  std::optional<pki::TestPKI> generated;
  if (!options.pki) {
    generated = pki::TestPKI::Generate(pki::KeyType::ECP256, &cause);
    if (!generated) {
      FailWhile(error, "Cannot generate a test PKI", cause);
      return std::nullopt;
    }
  }
  const pki::TestPKI& pki = options.pki ? *options.pki : *generated;
  // Key files go to pkiFolder only when one is named; the anchors always go into the root.
  if ((!options.pkiFolder.empty() && !pki.writeFiles(options.pkiFolder, &cause)) ||
      !pki.installPlatformAnchors(made.root, &cause)) {
    FailWhile(error, "Cannot install the test PKI", cause);
    return std::nullopt;
  }

  // From here on, a failing step returns nullopt but leaves in place the files that earlier steps
  // wrote.
  if (!InstallPrograms(options, pki.signingIdentity(pki.teamA), error)) return std::nullopt;
  if (options.cloud) {
    if (!WriteCloudConfiguration(*options.cloud, options.pushPollSeconds, error)) return std::nullopt;
    made.hvncIni = made.agentFolder + "/" + std::string(kCloudConfigurationName);
  }
  // The job is written after the programs, so the paths it names already exist when it appears.
  if (!InstallAgentJob(options.products.agentJob, error)) return std::nullopt;
  if (options.launchdTools && !launchd::testing::InstallTools(made.root, &cause)) {
    FailWhile(error, "Cannot install the launchd tools", cause);
    return std::nullopt;
  }
  if (options.logLevel) {
    if (!WriteLogConfiguration(*options.logLevel, error)) return std::nullopt;
    made.logConfiguration = RootPath(kHVLogConfigurationPath);
  }
  if (options.bootstrapToken) {
    if (!WriteBootstrapToken(*options.bootstrapToken, error)) return std::nullopt;
    made.bootstrapTokenFile = RootPath(agent_paths::kBootstrapTokenFile);
  }
  // Optional fields are filled only after their step succeeds, so an empty field means that part
  // was not asked for.
  return made;
}

}  // namespace cv::product
