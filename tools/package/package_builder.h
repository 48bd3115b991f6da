// Builds signed module packages (XAR archives) from a folder, for tests, the local cloud and the
// demo: the signer is a code-signing identity of the test PKI (or any PEM key and chain), the
// package carries a CMS signature, an RSA one or both, and its files are owned by root as the
// module manager expects of an installed module.
//
// For deliberately broken packages, MakeWriteOptions gives the writer options of a package so a
// test can add faulty entries of its own to a cv::xar::Writer.
#pragma once

#include <optional>
#include <string>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/security/code_signer.h"
#include "platform/xar/writer.h"

namespace cv::package {

enum class PackageSignatures { None, CMS, RSA, CMSAndRSA };

struct PackageOptions {
  PackageSignatures signatures = PackageSignatures::CMS;
  // Required unless `signatures` is None. The RSA signature needs an RSA key.
  std::optional<security::SigningIdentity> signer;
  // Written as the TOC's creation time (the date the signature is judged at); unset: now.
  std::optional<cv::Date> creationTime;
  bool writeCreationTime = true;
  // Every entry owned by root:wheel; otherwise the owners of the source files.
  bool rootOwned = true;
  std::string tocChecksum = "sha1";
  std::string fileChecksum = "sha1";
  xar::Encoding encoding = xar::Encoding::Gzip;
};

// The archive signer for a code-signing identity: its key, its certificate and then its chain.
xar::SigningIdentity XarSigningIdentity(const security::SigningIdentity& identity, xar::SignatureKind kind);

std::optional<xar::WriteOptions> MakeWriteOptions(const PackageOptions& options, HVError* error = nullptr);

// Archives everything below `folder` (symbolic links kept as links) into `output`.
bool BuildPackage(const std::string& folder, const std::string& output, const PackageOptions& options = {},
                  HVError* error = nullptr);

}  // namespace cv::package
