// Builds archives: from a folder or from entries given in memory, with gzip or stored encoding, a
// choice of TOC and file checksums, and optional RSA and CMS signatures.
//
// Signature space is reserved in the heap right after the TOC checksum; file data follows. The
// archive is written to a temporary file beside the target and renamed over it once complete, and
// file contents are streamed (source files are read in chunks, never held whole).
//
// For tests the writer can also produce deliberately broken archives through the `faults` fields:
// wrong checksums, a wrong TOC checksum, a damaged signature, lying sizes and offsets, raw names
// ("../x", "/abs"), duplicates, links and device entries, truncation.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/xar/archive.h"
#include "platform/xar/codec.h"
#include "platform/xar/signing.h"

namespace cv::xar {

struct EntryFaults {
  bool badArchivedChecksum = false;
  bool badExtractedChecksum = false;
  std::optional<uint64_t> declaredSize;
  std::optional<uint64_t> declaredOffset;  // from the start of the heap
  std::optional<uint64_t> declaredLength;
  std::optional<std::string> encodingStyle;  // written in place of the real one
};

struct WriterEntry {
  // Path inside the archive ("a/b/c"). Folders above it that are not added are implied (0755).
  std::string path;
  FileType type = FileType::File;
  std::optional<uint32_t> mode;  // default 0644 for files, 0755 for folders, 0755 for links
  std::optional<uint32_t> uid, gid;
  std::optional<std::string> user, group;
  std::optional<cv::Date> modificationTime;
  // Regular files: the contents, or a file read at write time.
  cv::Data contents;
  std::string sourcePath;
  // Symbolic links: the target. Hard links: the archive path of the entry carrying the data.
  std::string linkTarget;
  // Written as one top-level <file> whose name is `path` verbatim (no nesting, no checks).
  bool rawName = false;
  EntryFaults faults;
};

struct Ownership {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string user = "root";
  std::string group = "wheel";
};

struct ArchiveFaults {
  bool badTocChecksum = false;
  bool badSignature = false;          // every signature's bytes damaged
  std::optional<uint64_t> declaredTocLength;
  uint64_t truncateBy = 0;            // bytes cut off the end of the finished archive
};

struct WriteOptions {
  std::string tocChecksum = "sha1";   // "sha1", "md5", "sha256", "sha512"; "none" (no signatures then)
  std::string fileChecksum = "sha1";  // also "none"
  Encoding encoding = Encoding::Gzip;  // Gzip or None
  // Written as <creation-time>; unset: now. `writeCreationTime` false leaves the element out.
  std::optional<cv::Date> creationTime;
  bool writeCreationTime = true;
  std::vector<SigningIdentity> signatures;
  // Subdocuments: a name and the XML of its content (child elements).
  std::vector<std::pair<std::string, std::string>> subdocs;
  // Overrides every entry's owner when set.
  std::optional<Ownership> owner;
  mode_t archiveMode = 0644;
  ArchiveFaults faults;
};

class Writer {
 public:
  explicit Writer(WriteOptions options = {});
  ~Writer();

  void add(WriterEntry entry);
  void addFile(const std::string& path, cv::Data contents, uint32_t mode = 0644);
  void addFolder(const std::string& path, uint32_t mode = 0755);
  void addSymlink(const std::string& path, const std::string& target);
  // Adds everything below `folder` (names sorted; symbolic links stored as links) under `prefix`.
  // Refuses devices, FIFOs and sockets.
  bool addTree(const std::string& folder, const std::string& prefix = "", HVError* error = nullptr);

  bool write(const std::string& path, HVError* error = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cv::xar
