#include "modules/extract_archive.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "foundation/log.h"
#include "modules/xar_archive.h"
#include "platform/security/static_code.h"

namespace {

std::mutex gSignerSourceLock;
HVRunningProgramSignerSource gSignerSource;  // guarded by gSignerSourceLock; empty: the real program

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The package signer must come from the running program's own organisational unit. Returns false
// (a refusal without an error object) on a mismatch.
bool SignerMatchesRunningProgram(HVXARSignature& signature) {
  std::optional<HVCertificate> own = HVCopyRunningProgramSigningCertificate();
  if (!own) return true;
  const auto& certificates = signature.certificates();
  if (certificates.empty()) return false;
  std::optional<std::string> ownUnit = own->organizationalUnitName();
  std::optional<std::string> signerUnit = certificates.front().organizationalUnitName();
  return ownUnit && signerUnit && *ownUnit == *signerUnit;
}

}  // namespace

std::optional<HVCertificate> HVCopyRunningProgramSigningCertificate() {
  HVRunningProgramSignerSource source;
  {
    std::lock_guard lock(gSignerSourceLock);
    source = gSignerSource;
  }
  if (source) return source();
  return HVCertificate::initWithCertificate(cv::security::CopySelfSigningCertificate());
}

void HVSetRunningProgramSignerSourceForTesting(HVRunningProgramSignerSource source) {
  std::lock_guard lock(gSignerSourceLock);
  gSignerSource = std::move(source);
}

bool ExtractArchive(const std::string& archivePath, const std::string& destination,
                    const std::optional<std::string>& md5, bool checkSignature, HVError* error) {
  auto archive = HVXARArchive::initWithArchive(archivePath, error);
  if (!archive) return false;

  if (md5) {
    std::optional<std::string> actual = archive->md5();
    HVLogInfo("Comparing MD5: arch(%@) - expected(%@)", actual, *md5);
    if (!actual || !EqualsIgnoringCase(*actual, *md5)) {
      HVSetError(error, HVError::WithDescription(std::string(kHVPOSIXErrorDomain), kHVXARDigestMismatchCode,
                                                 cv::Format("Expected %@, got %@ for %@.", *md5, actual, archivePath)));
      return false;
    }
  }

  if (!archive->verify(error)) return false;

  if (checkSignature) {
    HVLogInfo("Checking signature");
    std::shared_ptr<HVXARSignature> signature = archive->signatureCMS();
    if (!signature) signature = archive->signatureRSA();
    if (!signature) return false;
    // The signers' certificates are judged at the time the package says it was made.
    const std::optional<cv::Date>& signatureDate = archive->signatureDate();
    if (!signature->verifyData(error, signatureDate)) return false;
    if (!signature->verifyTrustWithDate(signatureDate, error)) return false;
    if (!SignerMatchesRunningProgram(*signature)) return false;
  }

  HVLogInfo("Begin unpacking %@ into %@", archivePath, destination);
  // The contents were checked a moment ago; unpacking checks them once more as it writes.
  return archive->extractVerified(destination, error);
}
