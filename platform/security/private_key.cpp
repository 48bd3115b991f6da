/*
 * Wraps OpenSSL private keys in a shared_ptr that frees them with EVP_PKEY_free, so copies of a
 * PrivateKey share one key; keys are read from PEM text or a file and written back as PEM.
 */
#include "platform/security/private_key.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "platform/fs/files.h"
#include "platform/security/certificate.h"
#include "platform/security/openssl_support.h"
#include "platform/security/os_status.h"

namespace cv::security {

std::optional<PrivateKey> PrivateKey::FromPEM(std::string_view pem, HVError* error) {
  ossl::BIOPtr bio = ossl::MemoryBIO({reinterpret_cast<const uint8_t*>(pem.data()), pem.size()});
  // An empty passphrase callback result: encrypted keys fail instead of prompting on the terminal.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  if (!key) {
    // Clears OpenSSL's error queue so this failure does not surface in later OpenSSL calls; every
    // parse failure becomes errSecUnknownFormat.
    ERR_clear_error();
    HVSetError(error, OSStatusError(errSecUnknownFormat));
    return std::nullopt;
  }
  return Adopt(key);
}

std::optional<PrivateKey> PrivateKey::LoadFile(const std::string& path, HVError* error) {
  // Files over 1 MiB (1u << 20) are not read, and read errors are reported by ReadTextFile.
  auto text = fs::ReadTextFile(path, error, 1u << 20);
  if (!text) return std::nullopt;
  return FromPEM(*text, error);
}

PrivateKey PrivateKey::Adopt(EVP_PKEY* key) { return PrivateKey(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free)); }

std::string PrivateKey::pem() const {
  ossl::BIOPtr bio(BIO_new(BIO_s_mem()));
  // No cipher is passed, so the output is unencrypted; any failure yields an empty string.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  cv::Data bytes = ossl::BIOContents(bio.get());
  return std::string(bytes.begin(), bytes.end());
}

bool PrivateKey::matches(const Certificate& certificate) const {
  // A mismatch leaves entries on OpenSSL's error queue, which are cleared before returning.
  bool same = X509_check_private_key(certificate.native(), key_.get()) == 1;
  ERR_clear_error();
  return same;
}

}  // namespace cv::security
