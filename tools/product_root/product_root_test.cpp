/*
 * Checks MakeProductRoot end to end in a temporary root that is also the current root prefix. Each
 * test lays out a product and reads it back through the readers for hvnc.ini, the log
 * configuration, the launchd job folder and code signatures. Bad-input cases each change one
 * option and check the error's code and description. One test starts a launchd daemon in the root
 * and waits for the agent's banner; another runs the command-line tool against "/" and expects it
 * to refuse.
 */
#include "tools/product_root/product_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include "agent/logging.h"
#include "cloudlink/hvnc_ini.h"
#include "foundation/code_sign.h"
#include "platform/core/format.h"
#include "platform/core/root_path.h"
#include "platform/fs/files.h"
#include "platform/launchd/job_files.h"
#include "platform/launchd/launchd_harness.h"
#include "platform/security/code_signer.h"
#include "platform/security/static_code.h"
#include "platform/serialization/property_list.h"
#include "tools/pki/test_support.h"

namespace {

using cv::product::MakeProductRoot;
using cv::product::ProductRoot;
using cv::product::ProductRootOptions;

// A failed stat leaves exists false and owner 0, so owner is only meaningful when exists is true.
struct FileFacts {
  bool exists = false;
  uid_t owner = 0;
  mode_t mode = 0;
};

FileFacts Facts(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return {};
  // The mask keeps the permission bits plus setuid, setgid and sticky and drops the file type, so
  // a plain 0644 file compares equal to 0644u.
  return {true, status.st_uid, static_cast<mode_t>(status.st_mode & 07777)};
}

class ProductRootTest : public ::testing::Test {
 protected:
  // Every part switched on, pointing at a cloud that need not run: the layout only writes its
  // address and trusts its certificate authority.
  ProductRootOptions fullOptions() {
    ProductRootOptions options;
    options.pki = &pki;
    // The authority is the shared PKI's anchor certificate, written into the root by
    // cloudAuthority. Nothing needs to listen on the port.
    options.cloud = cloudsim::Endpoint{4443, "https://127.0.0.1:4443", cloudAuthority(), 0};
    options.pushPollSeconds = 7;
    options.logLevel = "debug";
    options.bootstrapToken = "BOOT-1";
    // launchctl is the extra program, so it should appear in the agent folder under its file name.
    options.additionalPrograms = {cv::launchd::testing::BuiltLaunchctl()};
    return options;
  }

  std::string cloudAuthority() {
    const std::string path = root("/cloud-ca.pem");
    // EXPECT rather than ASSERT, because this helper returns a value.
    EXPECT_TRUE(cv::fs::WriteFileAtomically(path, pki.anchor.certificate.pem()));
    return path;
  }

  ProductRoot make(const ProductRootOptions& options) {
    HVError error;
    auto made = MakeProductRoot(options, &error);
    EXPECT_TRUE(made) << Describe(error);
    // On failure the test goes on with empty paths, so later checks fail rather than crash.
    return made.value_or(ProductRoot{});
  }

  std::string agentFolder(const std::string& name) { return root("/Library/Corvane/Hub/Agent/" + name); }

  cv::launchd::testing::TemporaryRoot root;
  // MakeProductRoot only reads the shared PKI, so every test can use the same keys.
  const cv::pki::TestPKI& pki = cv::pki::TestPKI::Shared();
};

TEST_F(ProductRootTest, LaysOutTheInstalledProduct) {
  const ProductRoot made = make(fullOptions());
  EXPECT_EQ(made.root, root.path());
  EXPECT_EQ(made.agentFolder, root("/Library/Corvane/Hub/Agent"));

  std::vector<std::string> programs{"cvagentd", "libhvnc.so", "launchctl"};
  // cvcredentialsd is expected only when the build made it, matching InstallPrograms.
  if (!cv::product::BuiltProducts::OfThisBuild().credentialsDaemon.empty()) programs.push_back("cvcredentialsd");
  for (const std::string& name : programs) {
    const FileFacts facts = Facts(agentFolder(name));
    EXPECT_TRUE(facts.exists) << name;
    EXPECT_EQ(facts.mode, 0755u) << name;
  }
  for (const char* tool : {"/sbin/launchd", "/bin/launchctl", "/usr/bin/open"}) {
    // X_OK checks that each tool exists and is executable by this process.
    EXPECT_EQ(::access(root(tool).c_str(), X_OK), 0) << tool;
  }
  EXPECT_TRUE(cv::fs::Exists(root("/System/Library/Security/PlatformAnchors.pem")));

  // The cloud library reads the configuration and finds the authority inside the root.
  HVError error;
  auto settings = ReadHvncIni(made.hvncIni, &error);
  ASSERT_TRUE(settings) << Describe(error);
  EXPECT_EQ(made.hvncIni, agentFolder("hvnc.ini"));
  EXPECT_EQ(settings->endpoint, "https://127.0.0.1:4443");
  // The authority path is the copy inside the root, not the caller's cloud-ca.pem.
  EXPECT_EQ(settings->caFile, root("/Library/Security/Trust/cloudsim-ca.pem"));
  EXPECT_EQ(settings->pollSeconds, 7u);
  EXPECT_EQ(cv::fs::ReadTextFile(*settings->caFile), pki.anchor.certificate.pem());

  // The agent reads the log configuration as switched on at debug level, into its file.
  const HVAgentLogConfiguration logging =
      HVAgentLogConfigurationFromPlist(cv::plist::ReadFile(root("/Users/Shared/com.corvane.agent.log.plist")));
  EXPECT_EQ(logging.threshold, 10);
  EXPECT_TRUE(logging.outputToFile);
  EXPECT_FALSE(logging.uniqueFiles);
  // The log file the configuration leads to is the same one the job sends its output to.
  EXPECT_EQ(HVAgentLogFilePath(logging, 0), made.agentLog);

  // The bootstrap token is one the agent trusts: root-owned, closed to group and other writes.
  EXPECT_EQ(made.bootstrapTokenFile, root("/tmp/com.agent.bootstrap"));
  EXPECT_EQ(cv::fs::ReadTextFile(made.bootstrapTokenFile), "BOOT-1");
  const FileFacts token = Facts(made.bootstrapTokenFile);
  // Owner 0 shows that the chown in WriteBootstrapToken took effect.
  EXPECT_EQ(token.owner, 0u);
  EXPECT_EQ(token.mode, 0644u);
}

TEST_F(ProductRootTest, JobFileIsTheAgentsJobInTheRoot) {
  const ProductRoot made = make(fullOptions());
  std::vector<std::string> skipped;
  // Reads the whole folder; the callback collects messages for files the reader passes over.
  auto jobs = cv::launchd::ReadJobFolder(root("/Library/LaunchDaemons"),
                                         [&](const std::string& message) { skipped.push_back(message); });
  EXPECT_TRUE(skipped.empty()) << skipped.front();
  // Exactly one job is expected, so the layout writes nothing else into that folder.
  ASSERT_EQ(jobs.size(), 1u);
  const cv::launchd::JobSpec& job = jobs.front();
  EXPECT_EQ(made.agentJob, root("/Library/LaunchDaemons/com.corvane.agent.plist"));
  EXPECT_EQ(job.label, "com.corvane.agent");
  EXPECT_EQ(job.program, agentFolder("cvagentd"));
  // Both the program and the first argument were rebased by AgentJobInRoot into the root's agent
  // folder.
  EXPECT_EQ(job.arguments, std::vector<std::string>{agentFolder("cvagentd")});
  EXPECT_TRUE(job.keepAlive);
  EXPECT_TRUE(job.runAtLoad);
  std::vector<std::string> services;
  for (const auto& [name, options] : job.machServices) services.push_back(name);
  EXPECT_EQ(services, (std::vector<std::string>{"com.corvane.connect-login", "com.corvane.connect-progress",
                                                "private.agent.support"}));
  EXPECT_EQ(job.standardOutPath, made.agentLog);
  EXPECT_EQ(job.standardErrorPath, made.agentLog);
  // The log folder must exist before launchd opens the output file; MakeProductRoot creates it.
  EXPECT_TRUE(cv::fs::IsDirectory(root("/Library/Logs/Corvane/agent")));
}

TEST_F(ProductRootTest, ProgramsAreSignedAsTeamA) {
  make(fullOptions());
  HVError error;
  auto agent = cv::security::StaticCode::CreateWithPath(agentFolder("cvagentd"), &error);
  ASSERT_TRUE(agent) << Describe(error);
  auto information = agent->copySigningInformation(&error);
  ASSERT_TRUE(information) << Describe(error);
  // The identifier is checked on the agent's own signature, as InstallSignedProgram chose it.
  EXPECT_EQ(information->identifier, "com.corvane.agent");

  // The verifier the programs make for themselves: team A, chained to the root's platform anchor.
  const HVCodeSign verifier(*agent, &error);
  EXPECT_EQ(verifier.teamID(), std::string(cv::pki::kTeamA));
  EXPECT_NE(verifier.requirement(), nullptr);
  std::vector<std::string> peers{"cvagentd", "libhvnc.so", "launchctl"};
  if (!cv::product::BuiltProducts::OfThisBuild().credentialsDaemon.empty()) peers.push_back("cvcredentialsd");
  // Every installed program, launchctl included, passes the agent's verifier.
  for (const std::string& name : peers) {
    HVError failure;
    EXPECT_TRUE(verifier.isValidPath(agentFolder(name), &failure)) << name << ": " << Describe(failure);
  }

  // The same verifier turns away another team's program, so the passes above mean something.
  const std::string foreign = root("/foreign");
  // The foreign program has the agent's bytes but is signed by team B, so only the team differs.
  ASSERT_TRUE(cv::pki::CopyFile(cv::product::BuiltProducts::OfThisBuild().agent, foreign));
  ASSERT_TRUE(cv::security::SignCode(foreign, pki.signingIdentity(pki.teamB)));
  EXPECT_FALSE(verifier.isValidPath(foreign));
}

TEST_F(ProductRootTest, OptionalPartsStayAbsentWhenNotAskedFor) {
  ProductRootOptions options;
  options.pki = &pki;
  // With the tools off, /sbin/launchd must be absent from the root as well.
  options.launchdTools = false;
  const ProductRoot made = make(options);
  EXPECT_TRUE(made.hvncIni.empty());
  EXPECT_TRUE(made.logConfiguration.empty());
  EXPECT_TRUE(made.bootstrapTokenFile.empty());
  for (const char* path : {"/Library/Corvane/Hub/Agent/hvnc.ini", "/Users/Shared/com.corvane.agent.log.plist",
                           "/tmp/com.agent.bootstrap", "/sbin/launchd"}) {
    EXPECT_FALSE(cv::fs::Exists(root(path))) << path;
  }
  EXPECT_TRUE(cv::fs::Exists(agentFolder("cvagentd")));
  EXPECT_TRUE(cv::fs::Exists(made.agentJob));
}

TEST_F(ProductRootTest, RefusesBadInputWithAClearError) {
  const std::string notAJob = root("/not-a-job.plist");
  ASSERT_TRUE(cv::plist::WriteFile(notAJob, cv::Value::Dict({{"Label", "com.corvane.agent"}})));
  struct Case {
    const char* name;
    std::function<void(ProductRootOptions&)> change;
    int64_t code;
    const char* described;  // a part of the description
  };
  // Each case starts from fullOptions and changes one thing. The expected code is the one
  // FailWhile keeps, so a missing agent source reports ENOENT, not EINVAL.
  const Case cases[] = {
      {"missing agent", [&](auto& o) { o.products.agent = root("/missing/cvagentd"); }, ENOENT, "/missing/cvagentd"},
      {"unknown log level", [](auto& o) { o.logLevel = "verbose"; }, EINVAL, "verbose"},
      {"empty bootstrap token", [](auto& o) { o.bootstrapToken = ""; }, EINVAL, "bootstrap token"},
      {"plain http cloud", [](auto& o) { o.cloud->url = "http://127.0.0.1:4443"; }, EINVAL, "http://127.0.0.1:4443"},
      {"poll time out of range", [](auto& o) { o.pushPollSeconds = 0; }, EINVAL, "poll"},
      {"missing cloud authority", [&](auto& o) { o.cloud->caFile = root("/missing.pem"); }, ENOENT, "missing.pem"},
      {"job without a program", [&](auto& o) { o.products.agentJob = notAJob; }, EINVAL, "not a valid launchd job"},
  };
  for (const Case& c : cases) {
    ProductRootOptions options = fullOptions();
    c.change(options);
    HVError error;
    EXPECT_FALSE(MakeProductRoot(options, &error)) << c.name;
    // The description must name the bad input so the message points at it.
    EXPECT_EQ(error.code(), c.code) << c.name << ": " << Describe(error);
    EXPECT_NE(error.localizedDescription().find(c.described), std::string::npos)
        << c.name << ": " << error.localizedDescription();
  }
}

TEST_F(ProductRootTest, ToolRefusesTheRealRoot) {
  // Runs the built tool with "/" as its root; it must exit with status 1 and write "refusing" to
  // stderr.
  auto result = cv::launchd::testing::RunProgram({MAKE_PRODUCT_ROOT_PATH, "--no-launchd-tools", "/"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.standardError.find("refusing"), std::string::npos) << result.standardError;
}

// launchd of the root finds the job file and starts the agent from it at load.
TEST_F(ProductRootTest, LaunchdBootsTheAgentFromItsJob) {
  // No cloud is configured; the test only waits for the agent to start and log its banner.
  ProductRootOptions options;
  options.pki = &pki;
  // The log configuration sends the agent's output to its log file, where the banner is looked
  // for.
  options.logLevel = "debug";
  const ProductRoot made = make(options);
  cv::launchd::testing::Daemon launchd;
  HVError error;
  ASSERT_TRUE(launchd.start(root.path(), &error)) << Describe(error);

  // The banner's line "PID: <pid> (<parent>)" names launchd as the parent.
  const std::string parent = cv::Format("(%d)", launchd.pid());
  auto bannerNamesLaunchd = [&] {
    const std::string log = cv::fs::ReadTextFile(made.agentLog).value_or("");
    const size_t line = log.find("PID:");
    // The line runs from "PID:" to the next newline. With no newline, npos minus line takes the
    // rest of the log.
    return line != std::string::npos && log.substr(line, log.find('\n', line) - line).ends_with(parent);
  };
  // The agent starts after launchd loads the job, so the check is retried by WaitUntil. On failure
  // both logs are printed.
  EXPECT_TRUE(cv::launchd::testing::WaitUntil(bannerNamesLaunchd))
      << cv::fs::ReadTextFile(made.agentLog).value_or("(no agent log)") << launchd.log();
  // Stops the daemon so its processes do not outlive the temporary root.
  launchd.stop();
}

}  // namespace
