// Signing code: seals a plain file or a bundle with a code directory and a detached CMS signature
// (see signature_storage.h for the layout). Used by the signing tool and the tests; the product
// itself only verifies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/security/certificate.h"
#include "platform/security/private_key.h"

namespace cv::security {

struct SigningIdentity {
  PrivateKey key;
  Certificate certificate;
  std::vector<Certificate> chain;  // intermediates (and the anchor), carried in the signature

  // A PEM key, the signer's certificate file and an optional file of chain certificates.
  static std::optional<SigningIdentity> Load(const std::string& keyPath, const std::string& certificatePath,
                                             const std::string& chainPath = {}, HVError* error = nullptr);
};

struct SigningOptions {
  // Default: the bundle's CFBundleIdentifier, else the file's name.
  std::optional<std::string> identifier;
  // Status bits the code runs with (kSecCodeSignature... values).
  uint32_t flags = 0;
};

// Signs `path` in place, replacing any signature it already has. A plain file is rewritten
// atomically with its mode kept; a bundle gets Contents/_CodeSignature/.
bool SignCode(const std::string& path, const SigningIdentity& identity, const SigningOptions& options = {},
              HVError* error = nullptr);

// Removes a plain file's signature, or a bundle's Contents/_CodeSignature/.
bool RemoveCodeSignature(const std::string& path, HVError* error = nullptr);

}  // namespace cv::security
