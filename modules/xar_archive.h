// HVXARArchive: one open package archive, with the two checks every package goes through before it
// is unpacked (file checksums and paths) and the unpacking itself.
//
// The archive file is opened once, at creation; every later read — the table of contents, the
// file contents, the whole-file MD5 — goes through that one descriptor, so they all concern the
// same file even if the path is replaced meanwhile.
//
// The lazily read properties (signatures, subdocuments, signature date) are filled once, safely
// from any thread; the checks are const. The class-wide error handler is guarded by its own lock
// and is called without it held.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "modules/xar_errors.h"
#include "modules/xar_signature.h"
#include "modules/xar_subdoc.h"
#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/xar/archive.h"

class HVXARArchive {
 public:
  // Receives each internal error of any archive: the archive concerned and a "xar.errors.internal"
  // error (code = errno-style code, description = the reader's message, NSFilePath = the file
  // concerned when known).
  using ErrorHandler = std::function<void(const cv::xar::Archive* archive, const HVError& error)>;

  // initWithArchive: nil when the file cannot be opened as an archive; the reason goes to `error`
  // (domain "xar.errors.internal").
  static std::shared_ptr<HVXARArchive> initWithArchive(const std::string& path, HVError* error = nullptr);
  ~HVXARArchive();
  HVXARArchive(const HVXARArchive&) = delete;
  HVXARArchive& operator=(const HVXARArchive&) = delete;

  const cv::xar::Archive& archive() const { return *archive_; }
  const std::string& path() const { return path_; }

  // Each file in TOC order: it has a path (code 3), its contents match their checksums and some
  // checksum covers them (code 2), and its path stays inside the extraction folder (code 4).
  bool verify(HVError* error = nullptr) const;
  // Unpacks every file below `destination`, which is created with its parents (code 5). A file
  // without a path is code 3; anything the unpacking refuses or fails at is code 6 naming the
  // destination file. Unpacking is all or nothing: on failure nothing of the archive is left.
  bool extract(const std::string& destination, HVError* error = nullptr) const;
  // extract: right after a successful verify:, without decoding everything once more first: the
  // contents are still checked while they are written, and a failure still leaves nothing.
  bool extractVerified(const std::string& destination, HVError* error = nullptr) const;
  // Lower-case hexadecimal MD5 of the whole archive file; nil when it cannot be read.
  std::optional<std::string> md5() const;
  // Writes the table of contents (as it stands in memory) to `path`.
  bool serialize(const std::string& path, HVError* error = nullptr) const;

  // The TOC's "creation-time" (UTC); nil when it is absent or unreadable.
  const std::optional<cv::Date>& signatureDate();
  const std::vector<std::shared_ptr<HVXARSignature>>& signatures();
  // The last signature of that type, or nil.
  std::shared_ptr<HVXARSignature> signatureCMS();
  std::shared_ptr<HVXARSignature> signatureRSA();
  const std::vector<std::shared_ptr<HVXARSubdoc>>& subdocs();

  static void setErrorHandler(ErrorHandler handler);
  static ErrorHandler errorHandler();

 private:
  HVXARArchive(std::string path, int fd);
  void loadSignatures();
  bool extract(const std::string& destination, bool verifyBeforeWriting, HVError* error) const;

  std::string path_;
  int fd_ = -1;
  std::shared_ptr<cv::xar::Archive> archive_;

  std::once_flag signatureDateOnce_;
  std::optional<cv::Date> signatureDate_;
  std::once_flag signaturesOnce_;
  std::vector<std::shared_ptr<HVXARSignature>> signatures_;
  std::shared_ptr<HVXARSignature> signatureCMS_;
  std::shared_ptr<HVXARSignature> signatureRSA_;
  std::once_flag subdocsOnce_;
  std::vector<std::shared_ptr<HVXARSubdoc>> subdocs_;
};
