// Read-only access to a XAR archive: header, table of contents (TOC), files, signatures, subdocuments
// and streaming, checksum-checked file contents.
//
// An archive is opened from a path or a descriptor with bounded sizes: the compressed and inflated TOC
// are capped, the TOC checksum is checked against the compressed TOC bytes at open, and every heap
// range is checked against the file's size before it is read. File contents are streamed through the
// decoder in fixed-size chunks, so large files never grow memory.
//
// Errors carry the domain "xar.errors.internal", an errno-style code, a message and, where a file of
// the archive is concerned, its path under NSFilePath. The archive's error handler sees each of them.
//
// Thread safety: the reading operations are const and use pread only, so several threads may read one
// archive at once. The subdocument setters change the in-memory TOC and must not run concurrently
// with anything else on the same archive.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/xar/codec.h"

namespace pugi {
struct xml_node_struct;
}

namespace cv::xar {

inline constexpr std::string_view kErrorDomain = "xar.errors.internal";

// One error as the error handler receives it.
struct ErrorEvent {
  int code = 0;          // errno-style
  std::string message;
  std::string filePath;  // path inside the archive, or the archive's own path; may be empty
};
using ErrorHandler = std::function<void(const ErrorEvent&)>;

enum class FileType { File, Directory, Symlink, Hardlink, CharacterDevice, BlockDevice, Fifo, Socket, Unknown };
// The TOC's word for a type ("file", "directory", "symlink", "hardlink", "character special", ...).
std::string_view TypeName(FileType type);

struct Checksum {
  std::string style;  // "sha1", "md5", "sha256", "sha512", "none"
  std::string value;  // hexadecimal, as stored
};

// Where and how a file's contents are stored in the heap.
struct FileData {
  uint64_t offset = 0;           // from the start of the heap
  uint64_t length = 0;           // stored (encoded) bytes
  std::optional<uint64_t> size;  // decoded bytes, when the TOC says
  std::string encoding;          // MIME style; empty when the TOC names none (stored)
  std::optional<Checksum> archivedChecksum;   // over the stored bytes
  std::optional<Checksum> extractedChecksum;  // over the decoded bytes
};

// A file of the archive. A light handle: valid while its archive lives.
class File {
 public:
  // The path inside the archive: the names of the nested <file> elements joined with "/". Empty when
  // this file or one of its parents has no usable name.
  const std::string& path() const { return path_; }
  // Nesting depth: 0 for top-level files.
  size_t depth() const { return depth_; }
  std::string id() const;
  std::string name() const;

  FileType type() const;
  // A hard link that carries the data other links point at (<type link="original">).
  bool isHardlinkOriginal() const;
  std::optional<uint32_t> mode() const;
  std::optional<uint32_t> uid() const;
  std::optional<uint32_t> gid() const;
  std::optional<std::string> user() const;
  std::optional<std::string> group() const;
  std::optional<std::string> linkTarget() const;
  std::optional<cv::Date> modificationTime() const;

  bool hasData() const;
  // The <data> element; nullopt with an error when it is present but malformed, nullopt without one
  // when there is none.
  std::optional<FileData> data(HVError* error = nullptr) const;

  // Generic access: the text of the element at a key path ("data/extracted-checksum") below this
  // file, or an attribute of it ("data/extracted-checksum", "style"). nullopt when absent.
  std::optional<std::string> property(std::string_view keyPath) const;
  std::optional<std::string> attribute(std::string_view keyPath, std::string_view name) const;

 private:
  friend class Archive;
  File(pugi::xml_node_struct* node, std::string path, size_t depth)
      : node_(node), path_(std::move(path)), depth_(depth) {}
  pugi::xml_node_struct* node_;
  std::string path_;
  size_t depth_;
};

// A <subdoc subdoc_name="..."> element of the TOC.
class Subdoc {
 public:
  std::string name() const;
  std::optional<std::string> property(std::string_view keyPath) const;
  std::optional<std::string> attribute(std::string_view keyPath, std::string_view name) const;
  // Change the archive's in-memory TOC (seen by serialize); intermediate elements are created.
  void setProperty(std::string_view keyPath, std::string_view value);
  void setAttribute(std::string_view keyPath, std::string_view name, std::string_view value);
  // The subdocument's content as XML text (its child elements).
  std::string content() const;

 private:
  friend class Archive;
  explicit Subdoc(pugi::xml_node_struct* node) : node_(node) {}
  pugi::xml_node_struct* node_;
};

struct TocChecksum {
  std::string style;
  uint64_t offset = 0;  // in the heap
  uint64_t size = 0;
};

// A <signature> or <x-signature> element.
struct Signature {
  std::string type;     // its style: "RSA", "CMS", ...
  std::string element;  // "signature" or "x-signature"
  uint64_t offset = 0;  // of the signature bytes in the heap
  uint64_t size = 0;
  // The X.509 certificates in archive order (leaf first), DER. An entry whose base64 text cannot be
  // decoded is empty, so indexes match the TOC.
  std::vector<cv::Data> certificates;
};

struct OpenOptions {
  uint64_t maxTocCompressedLength = 64ull << 20;
  uint64_t maxTocLength = 64ull << 20;
  size_t maxFiles = 1u << 20;
  // Deepest <file> nesting accepted.
  size_t maxDepth = 256;
  // Longest joined path accepted; all paths together may take four times maxTocLength.
  size_t maxPathLength = 4096;
  // Receives each error of this archive, including those of the open itself.
  ErrorHandler errorHandler;
};

// Reading a file's contents.
struct ReadOptions {
  // Decoded bytes allowed for one file (beyond its declared size is always refused).
  uint64_t maxSize = UINT64_MAX;
  bool checkChecksums = true;
};

class Archive {
 public:
  static std::unique_ptr<Archive> Open(const std::string& path, HVError* error = nullptr,
                                       const OpenOptions& options = {});
  // Reads from a copy of `fd` (the caller keeps its own); `displayPath` names it in errors.
  static std::unique_ptr<Archive> OpenDescriptor(int fd, const std::string& displayPath, HVError* error = nullptr,
                                                 const OpenOptions& options = {});
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  const std::string& path() const;
  uint64_t fileSize() const;
  // Where the heap starts in the file.
  uint64_t heapOffset() const;
  // The TOC checksum style of the header ("" for none).
  std::string headerChecksumStyle() const;

  void setErrorHandler(ErrorHandler handler);

  // Files in TOC order (a folder comes before what it holds).
  const std::vector<File>& files() const;

  // Properties of the <toc> element itself ("creation-time").
  std::optional<std::string> tocProperty(std::string_view keyPath) const;
  std::optional<std::string> tocAttribute(std::string_view keyPath, std::string_view name) const;
  std::optional<cv::Date> creationTime() const;

  std::optional<TocChecksum> tocChecksum() const;
  // The stored TOC checksum bytes: the data that signatures sign. Empty without a TOC checksum.
  const cv::Data& tocChecksumBytes() const;
  // Recomputes the checksum of the compressed TOC and compares it with the stored one (done at open).
  bool verifyTocChecksum(HVError* error = nullptr) const;

  const std::vector<Signature>& signatures() const;
  // The signed data (the TOC checksum bytes) and the signature bytes from the heap.
  bool copySignedData(const Signature& signature, cv::Data* signedData, cv::Data* signatureBytes,
                      HVError* error = nullptr) const;

  std::vector<Subdoc> subdocs() const;

  // The TOC as XML text, as it stands in memory.
  std::string tocXml() const;
  // Writes tocXml() to a file.
  bool serialize(const std::string& path, HVError* error = nullptr) const;

  // Streams a file's decoded contents to `sink`, checking the archived checksum, the extracted
  // checksum and the declared size on the way. A file without data gives no bytes. When `sink`
  // returns false reading stops and the result is false with ECANCELED.
  bool readFile(const File& file, const Sink& sink, HVError* error = nullptr, const ReadOptions& options = {}) const;
  // readFile with nowhere to put the bytes.
  bool verify(const File& file, HVError* error = nullptr) const;
  // Every file in TOC order; stops at the first failure, which names its file.
  bool verifyAll(HVError* error = nullptr) const;

  // Reads `size` heap bytes at `offset` (bounded by the heap; at most 64 MiB).
  std::optional<cv::Data> readHeap(uint64_t offset, uint64_t size, HVError* error = nullptr) const;

  // Builds an error of this archive's domain and passes it to the error handler.
  HVError makeError(int code, std::string message, std::string filePath = {}) const;

 private:
  struct Impl;
  explicit Archive(std::unique_ptr<Impl> impl);
  bool fail(HVError* error, int code, std::string message, std::string filePath = {}) const;
  std::unique_ptr<Impl> impl_;
};

// The path-sanity test: a relative path, not empty, without NUL bytes and without ".." components.
// This is stricter than "does not leave the folder": no ".." is accepted at all.
bool IsSanePath(std::string_view path);

}  // namespace cv::xar
