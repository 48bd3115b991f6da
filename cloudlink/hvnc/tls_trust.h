// The extra certificate authorities a client trusts besides the system store (the configured CA
// file and the platform's trust folder). They are parsed once and added to every TLS context
// libcurl creates, so the system store stays in use as it is.
#pragma once

#include <memory>
#include <string>
#include <vector>

typedef struct x509_st X509;

namespace hvnc {

class ExtraTrust {
 public:
  ExtraTrust() = default;
  ~ExtraTrust();
  ExtraTrust(const ExtraTrust&) = delete;
  ExtraTrust& operator=(const ExtraTrust&) = delete;

  // Reads every certificate of a PEM file. A file that cannot be read or holds no certificate is
  // an error (message in `problem`).
  bool addPEMFile(const std::string& path, std::string& problem);

  size_t count() const { return certificates_.size(); }

  // CURLOPT_SSL_CTX_FUNCTION: adds the certificates to the context's store.
  static int AddToSSLContext(void* curl, void* sslContext, void* self);

 private:
  std::vector<X509*> certificates_;
};

}  // namespace hvnc
