// Private keys for signing (the code signer and the test PKI). The product itself only verifies.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace cv::security {

class Certificate;

class PrivateKey {
 public:
  // An unencrypted PEM private key (PKCS#8 or traditional form).
  static std::optional<PrivateKey> FromPEM(std::string_view pem, HVError* error = nullptr);
  static std::optional<PrivateKey> LoadFile(const std::string& path, HVError* error = nullptr);
  // Takes ownership of an OpenSSL key.
  static PrivateKey Adopt(EVP_PKEY* key);

  // Unencrypted PKCS#8 PEM.
  std::string pem() const;
  // Whether the certificate carries this key's public half.
  bool matches(const Certificate& certificate) const;

  EVP_PKEY* native() const { return key_.get(); }

 private:
  explicit PrivateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace cv::security
