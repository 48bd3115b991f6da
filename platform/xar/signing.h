// Signatures of an archive: creating them for the writer, and checking their cryptography for readers.
//
// What a signature signs is the TOC checksum (the bytes stored in the heap). An "RSA" signature is
// PKCS#1 v1.5 over that checksum taken as a digest of the TOC checksum's algorithm; a "CMS" signature is
// a detached CMS SignedData over the checksum bytes, carrying the certificate chain.
//
// The checks here are cryptographic only: whether the chain is trusted is the caller's question.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"

namespace cv::xar {

enum class SignatureKind { RSA, CMS };
std::string_view SignatureTypeName(SignatureKind kind);  // "RSA", "CMS"

struct SigningIdentity {
  SignatureKind kind = SignatureKind::CMS;
  std::string privateKeyPem;
  std::vector<cv::Data> certificates;  // DER, the signer's first, then its chain
};

// A PEM private key file and a PEM file of certificates (the signer's first).
std::optional<SigningIdentity> LoadSigningIdentity(SignatureKind kind, const std::string& keyPath,
                                                   const std::string& chainPath, HVError* error = nullptr);

// Signs `signedData` (a TOC checksum of style `checksumStyle`).
std::optional<cv::Data> SignChecksum(const SigningIdentity& identity, const cv::Data& signedData,
                                     std::string_view checksumStyle, HVError* error = nullptr);

// RSA: first with the signed data taken as a digest (the algorithm follows from its length: 16 md5,
// 20 sha1, 32 sha256, 48 sha384, 64 sha512), then as plain data hashed with SHA-1, which is how some
// signers treat it.
bool VerifyRSASignature(const cv::Data& certificateDer, const cv::Data& signedData, const cv::Data& signature,
                        HVError* error = nullptr);
// CMS: a detached SignedData over `signedData`; every signer's signature must hold. Signer
// certificates come from the message itself, else from `certificatesDer`.
bool VerifyCMSSignature(const cv::Data& signature, const cv::Data& signedData,
                        const std::vector<cv::Data>& certificatesDer = {}, HVError* error = nullptr);

// The last OpenSSL error as text (empty when there is none); the queue is cleared.
std::string TakeOpenSSLError();

}  // namespace cv::xar
