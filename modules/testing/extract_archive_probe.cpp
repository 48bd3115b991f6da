// Test helper: unpacks a package with ExtractArchive, signature checking on, as a signed product
// program would (the organisational unit it compares with is this program's own signer's).
//
//   extract_archive_probe <archive> <destination>
//
// Prints "YES", "NO (no error)" or "NO <domain> <code> <description>"; exits 0 for YES, 1 for NO.
#include <cstdio>

#include "modules/extract_archive.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  HVError error;
  if (ExtractArchive(argv[1], argv[2], std::nullopt, true, &error)) {
    std::printf("YES\n");
    return 0;
  }
  if (error.domain().empty()) {
    std::printf("NO (no error)\n");
  } else {
    std::printf("NO %s %lld %s\n", error.domain().c_str(), static_cast<long long>(error.code()),
                error.localizedDescription().c_str());
  }
  return 1;
}
