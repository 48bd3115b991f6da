/*
 * Builds XAR writer options from package options and archives a folder with them. MakeWriteOptions
 * copies the checksum, encoding, time and ownership settings and turns the signer into one archive
 * signature per requested kind. BuildPackage hands those options to a writer, adds the folder tree
 * and writes the output.
 */
#include "tools/package/package_builder.h"

#include <cerrno>

namespace cv::package {

xar::SigningIdentity XarSigningIdentity(const security::SigningIdentity& identity, xar::SignatureKind kind) {
  xar::SigningIdentity out;
  out.kind = kind;
  out.privateKeyPem = identity.key.pem();
  out.certificates.push_back(identity.certificate.der());
  for (const security::Certificate& certificate : identity.chain) {
    // The leaf was pushed first, so a chain that also lists it does not add it twice.
    if (certificate == identity.certificate) continue;
    out.certificates.push_back(certificate.der());
  }
  return out;
}

std::optional<xar::WriteOptions> MakeWriteOptions(const PackageOptions& options, HVError* error) {
  xar::WriteOptions write;
  write.tocChecksum = options.tocChecksum;
  write.fileChecksum = options.fileChecksum;
  write.encoding = options.encoding;
  write.creationTime = options.creationTime;
  write.writeCreationTime = options.writeCreationTime;
  if (options.rootOwned) write.owner = xar::Ownership{};
  if (options.signatures != PackageSignatures::None) {
    // Without a signer the error is set and nothing is returned, so BuildPackage stops before
    // making a writer.
    if (!options.signer) {
      HVSetError(error, HVError::WithDescription(std::string(kHVPOSIXErrorDomain), EINVAL,
                                                 "A signed package needs a signing identity"));
      return std::nullopt;
    }
    bool cms = options.signatures == PackageSignatures::CMS || options.signatures == PackageSignatures::CMSAndRSA;
    bool rsa = options.signatures == PackageSignatures::RSA || options.signatures == PackageSignatures::CMSAndRSA;
    // RSA is pushed before CMS, so CMSAndRSA yields RSA then CMS, both from the same identity.
    if (rsa) write.signatures.push_back(XarSigningIdentity(*options.signer, xar::SignatureKind::RSA));
    if (cms) write.signatures.push_back(XarSigningIdentity(*options.signer, xar::SignatureKind::CMS));
  }
  return write;
}

bool BuildPackage(const std::string& folder, const std::string& output, const PackageOptions& options,
                  HVError* error) {
  auto write = MakeWriteOptions(options, error);
  if (!write) return false;
  xar::Writer writer(std::move(*write));
  // write runs only after addTree succeeds, and the caller gets the error of the first failing
  // step.
  return writer.addTree(folder, "", error) && writer.write(output, error);
}

}  // namespace cv::package
