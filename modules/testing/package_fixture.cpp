/*
 * Builds the ground for the package tests: a scratch root holding a small source tree, packages of
 * that tree made either by the package builder or by a raw xar writer with extra entries, signing
 * identities derived from the shared test PKI, and a hook that decides which certificate the
 * running program appears to be signed by. The constructor writes the tree and then runs as team
 * A; the destructor clears the hook so a later test starts with no leftover signer. RSA twins live
 * in a process-wide map, so each leaf's twin is issued once even across fixture instances.
 */
#include "modules/testing/package_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "modules/extract_archive.h"
#include "platform/fs/files.h"

namespace cv::modules::testing {

namespace {

// ASSERT_TRUE only returns from this helper, so a failed write is recorded but the caller carries
// on.
void WriteText(const std::string& path, std::string_view text, mode_t mode = 0644) {
  ASSERT_TRUE(cv::fs::WriteFileAtomically(path, text, mode)) << path;
  ::chmod(path.c_str(), mode);
}

}  // namespace

// A date `seconds` before now, e.g. Ago(30 * kDay) is now minus 2592000 seconds.
cv::Date Ago(double seconds) { return cv::Date{cv::Date::Now().secondsSince1970 - seconds}; }

std::vector<std::string> ListTree(const std::string& folder) {
  std::vector<std::string> paths;
  std::error_code error;
  // symlink_status instead of status, so a dangling link at `folder` still counts as present; a
  // missing folder gives an empty list.
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder, error))) return paths;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    paths.push_back(it->path().lexically_relative(folder).string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

PackageFixture::PackageFixture() : source_(root_ / "source") {
  cv::fs::CreateDirectories(source_ + "/Resources/en.lproj");
  WriteText(source_ + "/com.corvane.sample", "#!/bin/sh\necho sample\n", 0755);
  WriteText(source_ + "/Resources/strings.txt", std::string(70000, 's'));
  WriteText(source_ + "/Resources/en.lproj/Info.txt", "info");
  ::symlink("Resources", (source_ + "/Current").c_str());
  runAs(&pki().teamA);
}

PackageFixture::~PackageFixture() { HVSetRunningProgramSignerSourceForTesting({}); }

std::vector<std::string> PackageFixture::sourceTree() const { return ListTree(source_); }

const cv::pki::Identity& PackageFixture::rsa(const cv::pki::Identity& leaf) const {
  // Function-level statics: the lock and cache are shared by every fixture in the process, which
  // is why the lookup is guarded.
  static std::mutex lock;
  static std::map<cv::Data, cv::pki::Identity> twins;  // by the original's SHA-256
  std::lock_guard guard(lock);
  cv::Data key = leaf.certificate.sha256();
  auto found = twins.find(key);
  if (found == twins.end()) {
    // A leaf whose issuer is the foreign root gets a twin from that root; any other leaf is
    // reissued under the test PKI's intermediate.
    bool foreign = leaf.certificate.issuerSummary() == pki().foreignRoot.certificate.subjectSummary();
    cv::pki::CertificateRequest request;
    request.commonName = leaf.certificate.commonName().value_or("RSA twin");
    request.organizationalUnit = leaf.certificate.organizationalUnitName();
    HVError error;
    auto twin = cv::pki::Issue(request, foreign ? &pki().foreignRoot : &pki().intermediate,
                               cv::pki::KeyType::RSA2048, &error);
    if (!twin) {
      ADD_FAILURE() << Describe(error);
      // Aborting keeps the reference return meaningful: there is no twin to hand back, and the
      // failure message is recorded first.
      std::abort();
    }
    found = twins.emplace(key, std::move(*twin)).first;
  }
  return found->second;
}

cv::security::SigningIdentity PackageFixture::identityOf(const cv::pki::Identity& leaf) const {
  // Foreign leaves carry only the foreign root above them; all others get the test PKI's full
  // chain.
  if (leaf.certificate.issuerSummary() == pki().foreignRoot.certificate.subjectSummary()) {
    return cv::security::SigningIdentity{leaf.key, leaf.certificate, {pki().foreignRoot.certificate}};
  }
  return pki().signingIdentity(leaf);
}

cv::package::PackageOptions PackageFixture::signedBy(const cv::pki::Identity& leaf,
                                                     cv::package::PackageSignatures kind) const {
  cv::package::PackageOptions options;
  options.signatures = kind;
  options.signer = identityOf(leaf);
  return options;
}

std::string PackageFixture::package(const std::string& name, const cv::package::PackageOptions& options) const {
  std::string path = root_ / (name + ".xar");
  HVError error;
  if (!cv::package::BuildPackage(source_, path, options, &error)) {
    ADD_FAILURE() << "cannot build " << name << ": " << Describe(error);
    return "";
  }
  return path;
}

std::string PackageFixture::package(const std::string& name, const cv::xar::WriteOptions& options,
                                    const std::vector<cv::xar::WriterEntry>& extraEntries) const {
  std::string path = root_ / (name + ".xar");
  cv::xar::Writer writer(options);
  HVError error;
  bool built = writer.addTree(source_, "", &error);
  // Extra entries are added after the tree even if addTree failed; the failure is still reported
  // below.
  for (const cv::xar::WriterEntry& entry : extraEntries) writer.add(entry);
  if (!built || !writer.write(path, &error)) {
    ADD_FAILURE() << "cannot build " << name << ": " << Describe(error);
    return "";
  }
  return path;
}

// Unlike rsa(), each call issues a new identity; nothing is cached.
cv::pki::Identity PackageFixture::leafValid(cv::Date from, cv::Date until) const {
  cv::pki::CertificateRequest request;
  request.commonName = "Corvane Package Signing (dated)";
  request.organizationalUnit = std::string(cv::pki::kTeamA);
  request.notBefore = from;
  request.notAfter = until;
  HVError error;
  auto identity = cv::pki::Issue(request, &pki().intermediate, cv::pki::KeyType::RSA2048, &error);
  if (!identity) {
    ADD_FAILURE() << Describe(error);
    std::abort();
  }
  return *identity;
}

void PackageFixture::runAs(const cv::pki::Identity* leaf) const {
  // nullptr maps to nullopt, which the hook returns to mean an unsigned program.
  std::optional<HVCertificate> certificate =
      leaf ? HVCertificate::initWithCertificate(leaf->certificate) : std::nullopt;
  // The optional is captured by value, so the hook stays valid after `leaf` is gone.
  HVSetRunningProgramSignerSourceForTesting([certificate] { return certificate; });
}

}  // namespace cv::modules::testing
