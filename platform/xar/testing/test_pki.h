// A throw-away PKI for tests: a root CA, an intermediate CA and a signing leaf with an OU, made with
// OpenSSL at run time.
#pragma once

#include <string>
#include <vector>

#include "platform/core/value.h"
#include "platform/xar/signing.h"

namespace cv::xar::testing {

struct TestCertificate {
  std::string keyPem;
  std::string certificatePem;
  cv::Data certificateDer;
};

enum class KeyType { RSA, EC };

struct TestPki {
  TestCertificate root;
  TestCertificate intermediate;
  TestCertificate leaf;

  // `organizationalUnit` goes into the leaf's subject.
  static TestPki Create(const std::string& organizationalUnit, KeyType leafKey = KeyType::RSA);
  // One PKI per OU and key type for the whole test program (key generation is slow).
  static const TestPki& Shared(const std::string& organizationalUnit = "TEAM0001", KeyType leafKey = KeyType::RSA);

  // The leaf key with the leaf and intermediate certificates.
  SigningIdentity identity(SignatureKind kind) const;
  // Writes key.pem, chain.pem (leaf, intermediate) and root.pem into `folder`.
  void writePemFiles(const std::string& folder) const;
};

// The subject's OU of a DER certificate ("" when none).
std::string OrganizationalUnitOf(const cv::Data& certificateDer);
// Whether `chainDer` (leaf first) verifies up to `rootDer` with OpenSSL.
bool ChainVerifies(const std::vector<cv::Data>& chainDer, const cv::Data& rootDer);

// A fresh folder under the system temporary folder, removed with its contents at destruction.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Every path below `folder`, relative and sorted ("a", "a/b", ...).
std::vector<std::string> ListTree(const std::string& folder);
void WriteText(const std::string& path, const std::string& text, unsigned mode = 0644);
std::string ReadText(const std::string& path);

}  // namespace cv::xar::testing
