// make-test-pki: writes a test PKI (keys and certificates) into a folder and, optionally, installs
// its anchor as the platform anchor of a root.
//
//   make-test-pki [--rsa] [--root ROOT] FOLDER
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/pki/test_pki.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: make-test-pki [--rsa] [--root ROOT] FOLDER\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  std::string root;
  cv::pki::KeyType keyType = cv::pki::KeyType::ECP256;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rsa") == 0) {
      keyType = cv::pki::KeyType::RSA2048;
    } else if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
      root = argv[++i];
    } else if (argv[i][0] == '-' || !folder.empty()) {
      return Usage();
    } else {
      folder = argv[i];
    }
  }
  if (folder.empty()) return Usage();

  HVError error;
  auto pki = cv::pki::TestPKI::Generate(keyType, &error);
  if (!pki || !pki->writeFiles(folder, &error) || (!root.empty() && !pki->installPlatformAnchors(root, &error))) {
    std::fprintf(stderr, "make-test-pki: %s\n", error.localizedDescription().c_str());
    return 1;
  }
  std::printf("test PKI written to %s\n", folder.c_str());
  if (!root.empty()) std::printf("platform anchor installed under %s\n", root.c_str());
  return 0;
}
