// TLS material for tests: a throw-away certificate authority and a server certificate for
// 127.0.0.1 and localhost, written as PEM files.
#pragma once

#include <optional>
#include <string>

namespace cnp::testing {

struct TlsFiles {
  std::string caCertificate;      // ca.pem
  std::string serverCertificate;  // server.pem
  std::string serverKey;          // server.key
};

// Writes ca.pem, server.pem and server.key into `folder`; nullopt with `problem` on failure.
std::optional<TlsFiles> GenerateTlsFiles(const std::string& folder, std::string& problem);

}  // namespace cnp::testing
