// A certificate authority for the local cloud: a test root and a server certificate for 127.0.0.1
// and localhost issued by it. Tests and the demo write them into a folder, hand ca.pem to the
// clients and server.pem/server.key to the server.
#pragma once

#include <optional>
#include <string>

#include "platform/core/error.h"

namespace cv::tls {

struct TestCAFiles {
  std::string caFile;           // <folder>/ca.pem, the root to trust
  std::string certificateFile;  // <folder>/server.pem, the server certificate
  std::string keyFile;          // <folder>/server.key, its private key (mode 0600)
};

// The file names inside a folder, whether or not they exist.
TestCAFiles TestCAFilesIn(const std::string& folder);

// Generates a new root and server certificate (EC P-256; valid from a day ago for ten years; the
// server certificate names IP 127.0.0.1, IP ::1 and DNS localhost, for server authentication)
// and writes the three files, creating the folder when needed.
std::optional<TestCAFiles> WriteTestCA(const std::string& folder, HVError* error = nullptr);

// Uses the files already in the folder when they are usable (the server certificate is issued by
// the root, matches the key and is currently valid); otherwise writes new ones.
std::optional<TestCAFiles> EnsureTestCA(const std::string& folder, HVError* error = nullptr);

}  // namespace cv::tls
