/*
 * Wraps one xar reader opened on a descriptor this object owns. Opening installs a per-reader
 * callback that turns the reader's errors into internal-domain errors and passes them to a single
 * process-wide handler, copied out under its lock. verify walks the table of contents and checks,
 * for each file, its path, then its checksums, then that the path stays inside the destination.
 * extract first checks for missing paths and then hands the whole unpacking to the xar extractor,
 * turning any failure into an extract-file error. Signatures, subdocuments and the signature date
 * are each computed once behind their own once_flag, and their wrappers share the reader through
 * its shared pointer.
 */
#include "modules/xar_archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/core/format.h"
#include "platform/fs/files.h"
#include "platform/xar/digest.h"
#include "platform/xar/extract.h"

namespace {

// Reads the archive 1 MiB at a time for the MD5, so large archives are never held whole in memory.
constexpr size_t kDigestChunk = 1024 * 1024;

std::mutex gErrorHandlerLock;
HVXARArchive::ErrorHandler gErrorHandler;  // guarded by gErrorHandlerLock

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // Sizes are compared first, so std::equal never reads past the end of b; the casts keep tolower
  // off negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsChecked(const std::optional<cv::xar::Checksum>& checksum) {
  // A checksum counts only with a named style other than "none" in any case, so "NONE" and an
  // empty style count as unchecked.
  return checksum && !checksum->style.empty() && !EqualsIgnoringCase(checksum->style, "none");
}

}  // namespace

void HVXARArchive::setErrorHandler(ErrorHandler handler) {
  std::lock_guard lock(gErrorHandlerLock);
  gErrorHandler = std::move(handler);
}

HVXARArchive::ErrorHandler HVXARArchive::errorHandler() {
  std::lock_guard lock(gErrorHandlerLock);
  // Returns a copy, so the caller runs the handler without the lock held and the handler may
  // itself call setErrorHandler.
  return gErrorHandler;
}

HVXARArchive::HVXARArchive(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

HVXARArchive::~HVXARArchive() {
  // Signatures and subdocuments may outlive this object and keep the reader; the descriptor is ours.
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<HVXARArchive> HVXARArchive::initWithArchive(const std::string& path, HVError* error) {
  // O_NONBLOCK: a FIFO planted at the path must not hang the caller (the reader refuses it).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // errno is saved before strerror and the error-building calls can change it.
    int code = errno;
    HVError openError = HVError::WithDescription(std::string(kHVXARInternalErrorDomain), code,
                                                 cv::Format("Cannot open %@: %s", path, std::strerror(code)));
    openError.userInfo()[std::string(kHVFilePathErrorKey)] = path;
    HVSetError(error, std::move(openError));
    return nullptr;
  }
  // The object owns fd from here on, so the early return below still closes it through the
  // destructor.
  std::shared_ptr<HVXARArchive> archive(new HVXARArchive(path, fd));
  std::unique_ptr<cv::xar::Archive> reader = cv::xar::Archive::OpenDescriptor(fd, path, error);
  if (!reader) return nullptr;
  archive->archive_ = std::move(reader);
  // The reader outlives no caller that could still receive its errors through this pointer.
  const cv::xar::Archive* handle = archive->archive_.get();
  archive->archive_->setErrorHandler([handle](const cv::xar::ErrorEvent& event) {
    // The handler is looked up on every event, so one set after the archive was opened still
    // receives its errors.
    ErrorHandler handler = errorHandler();
    if (!handler) return;
    HVError error = HVError::WithDescription(std::string(kHVXARInternalErrorDomain), event.code, event.message);
    if (!event.filePath.empty()) error.userInfo()[std::string(kHVFilePathErrorKey)] = event.filePath;
    handler(handle, error);
  });
  return archive;
}

bool HVXARArchive::verify(HVError* error) const {
  for (const cv::xar::File& file : archive_->files()) {
    const std::string& path = file.path();
    // A missing path fails before any checksum work, with its own code.
    if (path.empty()) {
      HVSetError(error, HVXARError(HVXARErrorMissingPath, "File is missing its path attribute"));
      return false;
    }
    HVError inner;
    bool checked = archive_->verify(file, &inner);
    // Files without stored data, such as folders, pass on the reader's verification alone.
    if (checked && file.hasData()) {
      // Stored data that no checksum covers is not vouched for by the signed table of contents.
      auto data = file.data(&inner);
      checked = data && (IsChecked(data->archivedChecksum) || IsChecked(data->extractedChecksum));
      // The made-up EBADMSG becomes the underlying error, so this case reports the same checksum
      // code as a mismatch.
      if (data && !checked) inner = archive_->makeError(EBADMSG, cv::Format("No checksum covers %@", path), path);
    }
    if (!checked) {
      HVSetError(error, HVXARError(HVXARErrorChecksum, cv::Format("Invalid checksum for %s", path), &inner));
      return false;
    }
    // The path is checked only after the checksums, so a file that has both faults reports the
    // checksum.
    if (!cv::xar::IsSanePath(path)) {
      HVSetError(error, HVXARError(HVXARErrorInvalidPath, cv::Format("Invalid file path %s", path)));
      return false;
    }
  }
  return true;
}

bool HVXARArchive::extract(const std::string& destination, HVError* error) const {
  return extract(destination, true, error);
}

bool HVXARArchive::extractVerified(const std::string& destination, HVError* error) const {
  return extract(destination, false, error);
}

bool HVXARArchive::extract(const std::string& destination, bool verifyBeforeWriting, HVError* error) const {
  HVError created;
  if (destination.empty() || !cv::fs::CreateDirectories(destination, 0755, &created)) {
    // An empty destination never reaches CreateDirectories, so ENOENT stands in as the underlying
    // error.
    if (destination.empty()) created = HVError::Posix(ENOENT);
    HVSetError(error,
               HVXARError(HVXARErrorExtractionPath, cv::Format("Invalid extraction path %@", destination), &created));
    return false;
  }
  // Every path is checked before anything is written, so an unnamed file fails with the
  // destination left empty.
  for (const cv::xar::File& file : archive_->files()) {
    if (file.path().empty()) {
      HVSetError(error, HVXARError(HVXARErrorMissingPath, "File is missing its path attribute"));
      return false;
    }
  }
  HVError inner;
  if (!cv::xar::Extract(*archive_, destination, &inner, {.verifyBeforeWriting = verifyBeforeWriting})) {
    const cv::Value* entry = nullptr;
    if (auto found = inner.userInfo().find(kHVFilePathErrorKey); found != inner.userInfo().end()) {
      entry = &found->second;
    }
    // The failing file's path from the inner error is joined to the destination, e.g. "out" and
    // "a/second.txt" give "out/a/second.txt"; without one, the destination alone is named.
    std::string target =
        entry && !entry->stringValue().empty() ? destination + "/" + entry->stringValue() : destination;
    HVSetError(error, HVXARError(HVXARErrorExtractFile, cv::Format("Failed extracting file: %@", target), &inner));
    return false;
  }
  return true;
}

std::optional<std::string> HVXARArchive::md5() const {
  auto digest = cv::xar::Digest::Create("md5");
  if (!digest) return std::nullopt;
  std::vector<uint8_t> chunk(kDigestChunk);
  off_t offset = 0;
  for (;;) {
    // pread at an explicit offset leaves the descriptor's position alone and reads the opened file
    // even if the path was replaced.
    ssize_t got = ::pread(fd_, chunk.data(), chunk.size(), offset);
    if (got < 0) {
      // An interrupted read is retried at the same offset.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    digest->update(std::span<const uint8_t>(chunk.data(), static_cast<size_t>(got)));
    offset += got;
  }
  return cv::xar::HexString(digest->finish());
}

bool HVXARArchive::serialize(const std::string& path, HVError* error) const { return archive_->serialize(path, error); }

const std::optional<cv::Date>& HVXARArchive::signatureDate() {
  std::call_once(signatureDateOnce_, [this] { signatureDate_ = archive_->creationTime(); });
  return signatureDate_;
}

void HVXARArchive::loadSignatures() {
  for (const cv::xar::Signature& sig : archive_->signatures()) {
    auto signature = HVXARSignature::initWithXARSignature(archive_, &sig);
    if (!signature) continue;
    // Later signatures of the same type overwrite earlier ones, so the last of each type is kept
    // while all stay in signatures_.
    if (signature->type() == kHVXARSignatureTypeCMS) signatureCMS_ = signature;
    if (signature->type() == kHVXARSignatureTypeRSA) signatureRSA_ = signature;
    signatures_.push_back(std::move(signature));
  }
}

const std::vector<std::shared_ptr<HVXARSignature>>& HVXARArchive::signatures() {
  std::call_once(signaturesOnce_, [this] { loadSignatures(); });
  return signatures_;
}

std::shared_ptr<HVXARSignature> HVXARArchive::signatureCMS() {
  // Called only for its side effect: it loads the signatures once before the cached pointer is
  // read.
  signatures();
  return signatureCMS_;
}

std::shared_ptr<HVXARSignature> HVXARArchive::signatureRSA() {
  signatures();
  return signatureRSA_;
}

const std::vector<std::shared_ptr<HVXARSubdoc>>& HVXARArchive::subdocs() {
  // Subdocuments the wrapper refuses are dropped, so the list can be shorter than the reader's.
  std::call_once(subdocsOnce_, [this] {
    for (const cv::xar::Subdoc& subdoc : archive_->subdocs()) {
      if (auto wrapped = HVXARSubdoc::initWithSubdoc(archive_, subdoc)) subdocs_.push_back(std::move(wrapped));
    }
  });
  return subdocs_;
}
