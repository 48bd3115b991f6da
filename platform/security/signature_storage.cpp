/*
 * Reads and writes code signatures and hashes the bytes they cover. A single file carries its
 * signature at its end: a property list holding CodeDirectory and Signature data, then a trailer
 * of an eight-byte big-endian length and a magic value. ReadFileSignature peels this off and
 * reports the remaining codeLength, and EncodeFileSignature builds it. A bundle keeps the same two
 * blobs as files in its signature folder under Contents. ReadBundleLayout finds the main
 * executable from Info.plist, and SealBundleResources walks Contents through directory
 * descriptors, recording a SHA-256 for each regular file and the target of each symlink.
 */
#include "platform/security/signature_storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "platform/fs/files.h"
#include "platform/security/openssl_support.h"
#include "platform/security/os_status.h"
#include "platform/serialization/property_list.h"

namespace cv::security {

namespace {

// Certificates and the code directory of a large bundle fit well inside this.
constexpr uint64_t kMaxSignatureBlob = 64u << 20;
// A directory 65 levels below Contents is visited at depth 64 and rejected with
// errSecCSResourcesInvalid.
constexpr int kMaxResourceDepth = 64;

// Always returns nullopt, so callers can write `return Fail<T>(...)`; Fail<bool> is called only to
// set the error, with any path stored under kHVFilePathErrorKey.
template <class T>
std::optional<T> Fail(HVError* error, OSStatus status, const std::string& path = {}) {
  HVError failure = OSStatusError(status);
  if (!path.empty()) failure.userInfo()[std::string(kHVFilePathErrorKey)] = path;
  HVSetError(error, std::move(failure));
  return std::nullopt;
}

// pread can return fewer bytes than asked, so this loops; EINTR is retried, and end of file or any
// other error fails because the whole range must be read.
bool ReadExactly(int fd, uint8_t* buffer, size_t length, uint64_t offset) {
  while (length > 0) {
    ssize_t got = ::pread(fd, buffer, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer += got;
    length -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

std::string Join(const std::string& folder, std::string_view name) {
  return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

std::optional<std::string> ReadLinkAt(int folder, const char* name) {
  char target[PATH_MAX];
  ssize_t length = ::readlinkat(folder, name, target, sizeof target);
  // A result that fills the whole buffer may be truncated, so it is refused.
  if (length < 0 || static_cast<size_t>(length) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<size_t>(length));
}

// Shared by the recursive walk and visit calls: seals are keyed by path relative to Contents, and
// the first failure sets error.
struct ResourceWalk {
  const BundleLayout& bundle;
  std::map<std::string, ResourceSeal> seals;
  HVError* error;

  // Walks the open folder `fd` (taken over) whose path relative to Contents/ is `relative`.
  bool walk(int fd, const std::string& relative, int depth) {
    DIR* folder = ::fdopendir(fd);
    if (!folder) {
      ::close(fd);
      Fail<bool>(error, errSecCSSignatureNotVerifiable, Join(bundle.path + "/Contents", relative));
      return false;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on error, so errno is cleared first and checked
    // afterwards.
    errno = 0;
    while (const dirent* entry = ::readdir(folder)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Leaving the top-level signature folder out keeps the files written by WriteBundleSignature
      // out of the seals.
      if (relative.empty() && name == kCodeSignatureFolder) continue;
      names.emplace_back(name);
    }
    bool ok = errno == 0;
    if (ok) {
      // All names are read before any child is visited; the first failing child stops the walk
      // with its error already set.
      for (const std::string& name : names) {
        if (!visit(::dirfd(folder), name, Join(relative, name), depth)) {
          ok = false;
          break;
        }
      }
    } else {
      Fail<bool>(error, errSecCSSignatureNotVerifiable, Join(bundle.path + "/Contents", relative));
    }
    ::closedir(folder);
    return ok;
  }

  bool visit(int parent, const std::string& name, const std::string& relative, int depth) {
    std::string fullPath = bundle.path + "/Contents/" + relative;
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW makes a symlink get sealed as a link; its target is recorded as text and
    // never read.
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      Fail<bool>(error, errSecCSSignatureNotVerifiable, fullPath);
      return false;
    }
    if (S_ISLNK(info.st_mode)) {
      auto target = ReadLinkAt(parent, name.c_str());
      if (!target) {
        Fail<bool>(error, errSecCSSignatureNotVerifiable, fullPath);
        return false;
      }
      seals[relative] = ResourceSeal{ResourceSeal::Kind::Symlink, {}, *target};
      return true;
    }
    if (S_ISDIR(info.st_mode)) {
      if (depth >= kMaxResourceDepth) {
        Fail<bool>(error, errSecCSResourcesInvalid, fullPath);
        return false;
      }
      // O_NOFOLLOW and O_DIRECTORY make the open fail if the entry was replaced by a link or a
      // non-directory after fstatat.
      int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        Fail<bool>(error, errSecCSSignatureNotVerifiable, fullPath);
        return false;
      }
      return walk(fd, relative, depth + 1);
    }
    if (!S_ISREG(info.st_mode)) {
      Fail<bool>(error, errSecCSResourceNotSupported, fullPath);
      return false;
    }
    if (relative == bundle.mainExecutable) return true;  // sealed by the executable hash
    // O_NONBLOCK keeps the open from blocking if the entry became a FIFO; the fstat below then
    // refuses anything not regular.
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      Fail<bool>(error, errSecCSSignatureNotVerifiable, fullPath);
      return false;
    }
    struct stat opened {};
    std::optional<cv::Data> hash;
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
      // The hash covers st_size bytes of the opened file; the error is reported below with the
      // path.
      hash = HashFileBytes(fd, static_cast<uint64_t>(opened.st_size), nullptr);
    }
    ::close(fd);
    if (!hash) {
      Fail<bool>(error, errSecCSSignatureNotVerifiable, fullPath);
      return false;
    }
    seals[relative] = ResourceSeal{ResourceSeal::Kind::File, std::move(*hash), {}};
    return true;
  }
};

}  // namespace

// A file too short for a trailer or without the magic is unsigned: a FileSignature with no
// signature, no error, and codeLength equal to the full size.
std::optional<FileSignature> ReadFileSignature(int fd, HVError* error) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return Fail<FileSignature>(error, errSecCSSignatureNotVerifiable);
  uint64_t size = static_cast<uint64_t>(info.st_size);
  FileSignature result;
  result.codeLength = size;
  if (size < kSignatureTrailerSize) return result;

  uint8_t trailer[kSignatureTrailerSize];
  if (!ReadExactly(fd, trailer, sizeof trailer, size - kSignatureTrailerSize)) {
    return Fail<FileSignature>(error, errSecCSSignatureNotVerifiable);
  }
  if (std::string_view(reinterpret_cast<const char*>(trailer + 8), 8) != kSignatureTrailerMagic) return result;
  uint64_t blobLength = 0;
  // Big-endian: bytes 00 00 00 00 00 00 01 2C give 300.
  for (int i = 0; i < 8; ++i) blobLength = (blobLength << 8) | trailer[i];
  if (blobLength == 0 || blobLength > kMaxSignatureBlob || blobLength > size - kSignatureTrailerSize) {
    return Fail<FileSignature>(error, errSecCSSignatureInvalid);
  }
  // Example: a 10,000-byte file with trailer size T and a 300-byte blob has its blob at 10,000 − T
  // − 300, and that offset becomes codeLength, so hashed code stops where the signature starts.
  uint64_t blobOffset = size - kSignatureTrailerSize - blobLength;
  cv::Data blob(static_cast<size_t>(blobLength));
  if (!ReadExactly(fd, blob.data(), blob.size(), blobOffset)) {
    return Fail<FileSignature>(error, errSecCSSignatureNotVerifiable);
  }
  auto value = plist::Parse(blob);
  const cv::Value* directory = value ? value->find("CodeDirectory") : nullptr;
  const cv::Value* cms = value ? value->find("Signature") : nullptr;
  // A missing key or a non-data value is errSecCSSignatureInvalid, not unsigned.
  if (!directory || !directory->isData() || !cms || !cms->isData()) {
    return Fail<FileSignature>(error, errSecCSSignatureInvalid);
  }
  result.codeLength = blobOffset;
  result.signature = EmbeddedSignature{*directory->data(), *cms->data()};
  return result;
}

// Builds what ReadFileSignature parses: a binary plist, its length as eight big-endian bytes
// (shift 56 down to 0), then the magic.
cv::Data EncodeFileSignature(const EmbeddedSignature& signature) {
  cv::Value blob(cv::Dictionary{{"CodeDirectory", signature.codeDirectory}, {"Signature", signature.cms}});
  cv::Data bytes = plist::Serialize(blob, plist::Format::Binary).value_or(cv::Data{});
  uint64_t length = bytes.size();
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(length >> shift));
  bytes.insert(bytes.end(), kSignatureTrailerMagic.begin(), kSignatureTrailerMagic.end());
  return bytes;
}

// An outer nullopt is an error and an inner nullopt is unsigned; neither file present is unsigned,
// only one present is errSecCSSignatureInvalid.
std::optional<std::optional<EmbeddedSignature>> ReadBundleSignature(const std::string& bundlePath, HVError* error) {
  std::string folder = bundlePath + "/Contents/" + std::string(kCodeSignatureFolder);
  std::string directoryPath = folder + "/CodeDirectory";
  std::string cmsPath = folder + "/CodeSignature";
  bool hasDirectory = fs::Exists(directoryPath);
  bool hasCMS = fs::Exists(cmsPath);
  if (!hasDirectory && !hasCMS) return std::optional<EmbeddedSignature>();
  if (!hasDirectory || !hasCMS) return Fail<std::optional<EmbeddedSignature>>(error, errSecCSSignatureInvalid, folder);
  // Read errors are not passed on; either failure is reported as errSecCSSignatureNotVerifiable
  // with the folder path.
  auto directory = fs::ReadFile(directoryPath, nullptr, kMaxSignatureBlob);
  auto cms = fs::ReadFile(cmsPath, nullptr, kMaxSignatureBlob);
  if (!directory || !cms) {
    return Fail<std::optional<EmbeddedSignature>>(error, errSecCSSignatureNotVerifiable, folder);
  }
  return std::optional<EmbeddedSignature>(EmbeddedSignature{std::move(*directory), std::move(*cms)});
}

bool WriteBundleSignature(const std::string& bundlePath, const EmbeddedSignature& signature, HVError* error) {
  std::string folder = bundlePath + "/Contents/" + std::string(kCodeSignatureFolder);
  // Stops at the first failure with its error; the CodeDirectory is written before the CMS.
  return fs::CreateDirectories(folder, 0755, error) &&
         fs::WriteFileAtomically(folder + "/CodeDirectory", signature.codeDirectory, 0644, error) &&
         fs::WriteFileAtomically(folder + "/CodeSignature", signature.cms, 0644, error);
}

std::optional<BundleLayout> ReadBundleLayout(const std::string& bundlePath, HVError* error) {
  std::string infoPath = bundlePath + "/Contents/Info.plist";
  auto info = plist::ReadFile(infoPath);
  const cv::Value* executable = info ? info->find("CFBundleExecutable") : nullptr;
  // CFBundleExecutable must be a single path component, not `.` or `..`, so mainExecutable stays
  // inside Contents/MacOS.
  if (!executable || !executable->isString() || executable->string()->empty() ||
      executable->string()->find('/') != std::string::npos || *executable->string() == "." ||
      *executable->string() == "..") {
    return Fail<BundleLayout>(error, errSecCSBadBundleFormat, bundlePath);
  }
  BundleLayout layout;
  layout.path = bundlePath;
  // Relative to Contents, like the seal keys, so ResourceWalk can skip it by string equality.
  layout.mainExecutable = "MacOS/" + *executable->string();
  layout.mainExecutablePath = bundlePath + "/Contents/" + layout.mainExecutable;
  if (const cv::Value* identifier = info->find("CFBundleIdentifier"); identifier && identifier->isString()) {
    layout.bundleIdentifier = *identifier->string();
  }
  struct stat status {};
  // lstat does not follow links, so a symlinked main executable fails S_ISREG with
  // errSecCSRegularFile.
  if (::lstat(layout.mainExecutablePath.c_str(), &status) != 0) {
    return Fail<BundleLayout>(error, errSecCSNoMainExecutable, layout.mainExecutablePath);
  }
  if (!S_ISREG(status.st_mode)) return Fail<BundleLayout>(error, errSecCSRegularFile, layout.mainExecutablePath);
  return layout;
}

// Example: /A/Tool.app/Contents/MacOS/tool gives /A/Tool.app only if that bundle's
// CFBundleExecutable is `tool`; a folder that is just /Contents/MacOS would leave an empty bundle
// path and is refused.
std::optional<std::string> BundleForMainExecutable(const std::string& executablePath) {
  auto slash = executablePath.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string_view folder(executablePath.data(), slash);
  constexpr std::string_view kMacOS = "/Contents/MacOS";
  if (!folder.ends_with(kMacOS) || folder.size() == kMacOS.size()) return std::nullopt;
  std::string bundle(folder.substr(0, folder.size() - kMacOS.size()));
  auto info = plist::ReadFile(bundle + "/Contents/Info.plist");
  const cv::Value* executable = info ? info->find("CFBundleExecutable") : nullptr;
  if (!executable || executable->stringValue() != executablePath.substr(slash + 1)) return std::nullopt;
  return bundle;
}

std::optional<cv::Data> HashFileBytes(int fd, uint64_t length, HVError* error) {
  ossl::EVPMDContextPtr context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return Fail<cv::Data>(error, errSecAllocate);
  }
  // pread at explicit offsets, one 1 MiB chunk at a time, neither uses nor moves the descriptor's
  // file position.
  std::vector<uint8_t> buffer(1u << 20);
  uint64_t offset = 0;
  while (offset < length) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - offset));
    ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // End of file before length bytes fails, since the hash must cover exactly the requested
    // range.
    if (got <= 0) return Fail<cv::Data>(error, errSecCSSignatureNotVerifiable);
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(got));
    offset += static_cast<uint64_t>(got);
  }
  // Sized for the largest digest, then cut to the 32 bytes SHA-256 writes.
  cv::Data digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &size);
  digest.resize(size);
  return digest;
}

std::optional<std::map<std::string, ResourceSeal>> SealBundleResources(const BundleLayout& bundle, HVError* error) {
  std::string contents = bundle.path + "/Contents";
  // With O_NOFOLLOW, a Contents that is a symlink is refused.
  int fd = ::open(contents.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail<std::map<std::string, ResourceSeal>>(error, errSecCSBadBundleFormat, contents);
  ResourceWalk walk{bundle, {}, error};
  if (!walk.walk(fd, "", 0)) return std::nullopt;
  return std::move(walk.seals);
}

}  // namespace cv::security
