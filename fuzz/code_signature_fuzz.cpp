// libFuzzer target for embedded code signatures: the input is a plain file as a signer would leave
// it (code bytes, signature blob, trailer). It goes through the same reading as a validity check —
// trailer, blob, code directory, CMS decoding and the signer's chain — and, as text, through the
// requirement compiler.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/security/cms.h"
#include "platform/security/code_directory.h"
#include "platform/security/requirement.h"
#include "platform/security/signature_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)cv::security::Requirement::CreateWithString(std::string_view(reinterpret_cast<const char*>(data), size));

  int fd = ::memfd_create("code", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  size_t written = 0;
  while (written < size) {
    ssize_t chunk = ::write(fd, data + written, size - written);
    if (chunk <= 0) std::abort();
    written += static_cast<size_t>(chunk);
  }
  auto file = cv::security::ReadFileSignature(fd);
  ::close(fd);
  if (!file || !file->signature) return 0;
  if (file->codeLength > size) std::abort();  // the covered bytes must lie inside the file

  const cv::security::EmbeddedSignature& signature = *file->signature;
  (void)cv::security::CodeDirectory::Parse(signature.codeDirectory);
  if (auto message = cv::security::CMSSignedData::Decode(signature.cms, signature.codeDirectory)) {
    for (size_t i = 0; i <= message->signerCount(); ++i) {
      (void)message->signerStatus(i, false);
      (void)message->signerChain(i);
    }
  }
  return 0;
}
