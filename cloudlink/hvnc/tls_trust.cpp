#include "cloudlink/hvnc/tls_trust.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>

namespace hvnc {

ExtraTrust::~ExtraTrust() {
  for (X509* certificate : certificates_) X509_free(certificate);
}

bool ExtraTrust::addPEMFile(const std::string& path, std::string& problem) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) {
    problem = "cannot read CA file " + path + ": " + std::strerror(errno);
    ERR_clear_error();
    return false;
  }
  size_t found = 0;
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    certificates_.push_back(certificate);
    ++found;
  }
  BIO_free(bio);
  // The loop ends on the "no start line" error at the end of the file; nothing else to report.
  ERR_clear_error();
  if (found == 0) {
    problem = "CA file " + path + " holds no PEM certificate";
    return false;
  }
  return true;
}

int ExtraTrust::AddToSSLContext(void*, void* sslContext, void* self) {
  auto* trust = static_cast<const ExtraTrust*>(self);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (!store) return CURLE_SSL_CERTPROBLEM;
  for (X509* certificate : trust->certificates_) {
    // A certificate already in the store (the system bundle, or an earlier call) is not an error.
    X509_STORE_add_cert(store, certificate);
  }
  ERR_clear_error();
  return CURLE_OK;
}

}  // namespace hvnc
