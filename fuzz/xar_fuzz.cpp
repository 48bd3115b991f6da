// libFuzzer target for the archive reader: open, walk every property, verify, and extract into a
// scratch folder. Anything appearing beside the destination folder is an escape and aborts.
//
// Two input shapes: a whole archive, or "X" + TOC XML + NUL + heap, which the target wraps in a
// header and a compressed TOC without checksum, so that mutations reach the XML itself.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/xar/archive.h"
#include "platform/xar/extract.h"
#include "platform/xar/format.h"

namespace {

// One scratch folder per process, removed when the fuzzer exits.
struct ScratchFolder {
  std::string path;
  ScratchFolder() {
    path = (std::filesystem::temp_directory_path() / "corvane-xar-fuzz.XXXXXX").string();
    if (!::mkdtemp(path.data())) std::abort();
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

const std::string& Scratch() {
  static const ScratchFolder folder;
  return folder.path;
}

void Walk(const cv::xar::Archive& archive) {
  for (const cv::xar::File& file : archive.files()) {
    (void)file.name();
    (void)file.type();
    (void)file.isHardlinkOriginal();
    (void)file.mode();
    (void)file.uid();
    (void)file.user();
    (void)file.linkTarget();
    (void)file.modificationTime();
    (void)file.data();
    (void)file.property("data/extracted-checksum");
    (void)file.attribute("data/encoding", "style");
    (void)cv::xar::IsSanePath(file.path());
  }
  for (const cv::xar::Signature& signature : archive.signatures()) {
    cv::Data signedData;
    cv::Data bytes;
    (void)archive.copySignedData(signature, &signedData, &bytes);
  }
  for (cv::xar::Subdoc& subdoc : archive.subdocs()) {
    (void)subdoc.name();
    (void)subdoc.content();
    subdoc.setProperty("fuzz/key", "value");
  }
  (void)archive.creationTime();
  (void)archive.tocXml();
}

// "X" + XML + NUL + heap becomes a complete archive.
cv::Data Wrap(const uint8_t* data, size_t size) {
  const uint8_t* end = data + size;
  const uint8_t* xml = data + 1;
  const uint8_t* nul = std::find(xml, end, uint8_t{0});
  size_t xmlLength = static_cast<size_t>(nul - xml);
  uLongf bound = compressBound(static_cast<uLong>(xmlLength));
  cv::Data compressed(bound);
  if (compress(compressed.data(), &bound, xml, static_cast<uLong>(xmlLength)) != Z_OK) return {};
  compressed.resize(bound);
  cv::Data archive = cv::xar::EncodeHeader(cv::xar::HeaderFor("none", compressed.size(), xmlLength));
  archive.insert(archive.end(), compressed.begin(), compressed.end());
  if (nul != end) archive.insert(archive.end(), nul + 1, end);
  return archive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cv::Data wrapped;
  if (size > 0 && data[0] == 'X') {
    wrapped = Wrap(data, size);
    data = wrapped.data();
    size = wrapped.size();
  }
  int fd = ::memfd_create("xar-fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < size;) {
    ssize_t written = ::write(fd, data + done, size - done);
    if (written <= 0) std::abort();
    done += static_cast<size_t>(written);
  }
  cv::xar::OpenOptions options;
  options.maxTocLength = 1 << 20;
  options.maxTocCompressedLength = 1 << 20;
  auto archive = cv::xar::Archive::OpenDescriptor(fd, "fuzz.xar", nullptr, options);
  ::close(fd);
  if (!archive) return 0;
  Walk(*archive);
  (void)archive->verifyAll();

  const std::string destination = Scratch() + "/dest";
  cv::xar::ExtractOptions extract;
  extract.maxTotalSize = 16 << 20;
  extract.restoreOwners = false;
  (void)cv::xar::Extract(*archive, destination, nullptr, extract);
  for (const auto& entry : std::filesystem::directory_iterator(Scratch())) {
    if (entry.path().filename() != "dest") std::abort();
  }
  std::error_code ignored;
  std::filesystem::remove_all(destination, ignored);
  return 0;
}
