// make-tls-test-ca FOLDER [--force]: writes ca.pem, server.pem and server.key for the local cloud.
// Without --force, usable files already in the folder are kept.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/core/format.h"
#include "tools/tls/tls_test_ca.h"

int main(int argc, char** argv) {
  std::string folder;
  bool force = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--force") == 0) {
      force = true;
    } else if (folder.empty() && argv[i][0] != '-') {
      folder = argv[i];
    } else {
      folder.clear();
      break;
    }
  }
  if (folder.empty()) {
    std::fprintf(stderr, "usage: make-tls-test-ca FOLDER [--force]\n");
    return 2;
  }
  HVError error;
  auto files = force ? cv::tls::WriteTestCA(folder, &error) : cv::tls::EnsureTestCA(folder, &error);
  if (!files) {
    std::fprintf(stderr, "make-tls-test-ca: %s\n", cv::Format("%@", error).c_str());
    return 1;
  }
  std::printf("%s\n%s\n%s\n", files->caFile.c_str(), files->certificateFile.c_str(), files->keyFile.c_str());
  return 0;
}
