// ExtractArchive: the one way a package reaches the disk. It checks, in this order, the package's
// MD5 (when one is expected), its file checksums and paths, its signature with the signer's chain
// and organisational unit (when asked to), and only then unpacks it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "modules/certificate.h"
#include "platform/core/error.h"

// Unpacks the archive at `archivePath` into `destination` (created when missing). `md5` is the
// expected digest of the whole file in either case, or nil. With `checkSignature` the package must
// carry a CMS signature (else an RSA one) whose data and chain verify at the archive's creation
// time (now when it has none) and whose signer belongs to the running program's own
// organisational unit. Two refusals come without an error object: a package without a usable
// signature, and a signer of another unit. Every other failure fills `error`.
bool ExtractArchive(const std::string& archivePath, const std::string& destination,
                    const std::optional<std::string>& md5, bool checkSignature, HVError* error = nullptr);

// The running program's own signing (leaf) certificate, which package signers are compared with;
// nil when the program is unsigned or its signing information cannot be obtained, and then the
// comparison is skipped.
std::optional<HVCertificate> HVCopyRunningProgramSigningCertificate();

// Tests: stands in for the running program's signing certificate. An empty function restores the
// real one.
using HVRunningProgramSignerSource = std::function<std::optional<HVCertificate>()>;
void HVSetRunningProgramSignerSourceForTesting(HVRunningProgramSignerSource source);
