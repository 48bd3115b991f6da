// A certificate authority for tests and the demo: a platform anchor with an intermediate that
// issues code-signing certificates to two teams (OU = team identifier), and a second root the
// platform does not trust, with a leaf of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/security/certificate.h"
#include "platform/security/code_signer.h"
#include "platform/security/private_key.h"

namespace cv::pki {

inline constexpr std::string_view kTeamA = "TEAMAAAAAA";
inline constexpr std::string_view kTeamB = "TEAMBBBBBB";

enum class KeyType { RSA2048, ECP256 };

std::optional<security::PrivateKey> GenerateKey(KeyType type, HVError* error = nullptr);

struct Identity {
  security::PrivateKey key;
  security::Certificate certificate;
};

struct CertificateRequest {
  std::string commonName;
  std::optional<std::string> organizationalUnit;
  std::optional<std::string> organization;
  std::vector<std::string> emailAddresses;
  bool certificateAuthority = false;
  // Validity; defaults to one day ago until ten years from now.
  std::optional<cv::Date> notBefore;
  std::optional<cv::Date> notAfter;
};

// Issues a certificate for a new key of `keyType`, signed by `issuer` (self-signed when null).
// CA certificates get basic constraints CA:TRUE and certificate-signing key usage; others get
// digital-signature key usage and the code-signing extended key usage.
std::optional<Identity> Issue(const CertificateRequest& request, const Identity* issuer, KeyType keyType,
                              HVError* error = nullptr);

struct TestPKI {
  Identity anchor;        // the platform anchor
  Identity intermediate;  // issued by the anchor
  Identity teamA;         // code signing, OU kTeamA, issued by the intermediate
  Identity teamB;         // code signing, OU kTeamB, issued by the intermediate
  Identity foreignRoot;   // a root the platform does not trust
  Identity foreignLeaf;   // code signing, OU kTeamA as well, issued by the foreign root

  static std::optional<TestPKI> Generate(KeyType keyType = KeyType::ECP256, HVError* error = nullptr);
  // One PKI per process and key type, generated on first use (key generation is the slow part).
  static const TestPKI& Shared(KeyType keyType = KeyType::ECP256);

  // The leaf with the certificates above it (intermediate and anchor, or the foreign root).
  security::SigningIdentity signingIdentity(const Identity& leaf) const;

  // Writes the anchor as <root>/System/Library/Security/PlatformAnchors.pem.
  bool installPlatformAnchors(const std::string& root, HVError* error = nullptr) const;
  // Writes every key and certificate as PEM into `folder`: anchor, intermediate, team-a, team-b,
  // foreign-root, foreign ("<name>.pem", "<name>.key") and the chains of the three leaves
  // ("<name>-chain.pem").
  bool writeFiles(const std::string& folder, HVError* error = nullptr) const;
};

}  // namespace cv::pki
