// Fixtures for the package tests: a temporary root whose platform anchor is the test PKI's, a small
// module tree, and signed packages of it. The shared test PKI's leaves have EC keys; RSA signatures
// take RSA twins of them (same subject, same issuer), made on first use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "modules/certificate.h"
#include "platform/xar/writer.h"
#include "tools/package/package_builder.h"
#include "tools/pki/test_support.h"

namespace cv::modules::testing {

class PackageFixture {
 public:
  PackageFixture();
  ~PackageFixture();

  const cv::pki::TestPKI& pki() const { return root_.pki(); }
  std::string operator/(const std::string& name) const { return root_ / name; }

  // "com.corvane.sample" (an executable), "Resources/strings.txt", "Resources/en.lproj/Info.txt"
  // and the link "Current" -> "Resources".
  const std::string& source() const { return source_; }
  // Every path below the source tree, sorted.
  std::vector<std::string> sourceTree() const;

  // The RSA twin of a leaf of the test PKI (made once per process: RSA keys are slow to make).
  const cv::pki::Identity& rsa(const cv::pki::Identity& leaf) const;
  // The leaf with the certificates above it (the test PKI's intermediate and anchor, or the
  // foreign root).
  cv::security::SigningIdentity identityOf(const cv::pki::Identity& leaf) const;

  // Options for a package of the source tree signed by `leaf` (a leaf of the test PKI or a twin).
  cv::package::PackageOptions signedBy(const cv::pki::Identity& leaf,
                                       cv::package::PackageSignatures kind = cv::package::PackageSignatures::CMS) const;
  // The source tree packaged at <root>/<name>.xar; the path, or "" on failure (reported).
  std::string package(const std::string& name, const cv::package::PackageOptions& options) const;
  // A writer over the source tree with a package's options, for tests that add entries or faults.
  std::string package(const std::string& name, const cv::xar::WriteOptions& options,
                      const std::vector<cv::xar::WriterEntry>& extraEntries) const;

  // An RSA leaf of the test PKI's intermediate with its own validity period (and OU kTeamA).
  cv::pki::Identity leafValid(cv::Date from, cv::Date until) const;

  // The running program's signing certificate as ExtractArchive sees it; nullptr: unsigned.
  void runAs(const cv::pki::Identity* leaf) const;

 private:
  cv::pki::ScratchRoot root_;
  std::string source_;
};

// Every path below `folder`, relative and sorted ("a", "a/b", ...); empty for a missing folder.
std::vector<std::string> ListTree(const std::string& folder);

inline constexpr double kHour = 3600;
inline constexpr double kDay = 24 * kHour;
cv::Date Ago(double seconds);

}  // namespace cv::modules::testing
