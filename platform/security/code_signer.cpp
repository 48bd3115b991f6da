/*
 * Signs a plain file or a bundle in place, and removes such signatures. SignCode picks the route
 * from stat. For a plain file, the code bytes are read without any old trailer, hashed into a code
 * directory, sealed with a detached CMS signature, and written back with the new trailer appended.
 * For a bundle, the main executable and the resources are hashed and the signature is written
 * under Contents. Seal is the shared last step and signs the exact serialized directory bytes,
 * with the key and certificates that SigningIdentity::Load assembles.
 */
#include "platform/security/code_signer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/files.h"
#include "platform/security/cms.h"
#include "platform/security/code_directory.h"
#include "platform/security/os_status.h"
#include "platform/security/signature_storage.h"

namespace cv::security {

namespace {

// Plain files are rewritten in memory; anything larger is refused rather than half-written.
constexpr uint64_t kMaxSignedFile = 2ull << 30;

// Returns false so callers can write "return Fail(...)". When a path is given, it goes into the
// error's user info under kHVFilePathErrorKey.
bool Fail(HVError* error, OSStatus status, const std::string& path = {}) {
  HVError failure = OSStatusError(status);
  if (!path.empty()) failure.userInfo()[std::string(kHVFilePathErrorKey)] = path;
  HVSetError(error, std::move(failure));
  return false;
}

// Returns the text after the last slash, or the whole path if it has none: "/tmp/tool" gives
// "tool".
std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<EmbeddedSignature> Seal(const CodeDirectory& directory, const SigningIdentity& identity,
                                      HVError* error) {
  EmbeddedSignature signature;
  // The CMS signature covers these exact bytes, so they are stored as they are and not serialized
  // again later.
  signature.codeDirectory = directory.serialize();
  if (signature.codeDirectory.empty()) {
    Fail(error, errSecCSInternalError);
    return std::nullopt;
  }
  auto cms = SignDetached(signature.codeDirectory, identity.key, identity.certificate, identity.chain, error);
  if (!cms) return std::nullopt;
  signature.cms = std::move(*cms);
  return signature;
}

// Reads a plain file's code bytes (without any signature it carries) and its permission bits.
std::optional<cv::Data> ReadCodeBytes(const std::string& path, mode_t* mode, HVError* error) {
  // O_NOFOLLOW refuses a symlink at the path. O_NONBLOCK keeps the open from waiting on a FIFO
  // before fstat rejects it as not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    Fail(error, errno == ENOENT ? errSecCSStaticCodeNotFound : errSecCSSignatureNotVerifiable, path);
    return std::nullopt;
  }
  struct stat info {};
  std::optional<cv::Data> bytes;
  std::optional<FileSignature> layout;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    Fail(error, errSecCSRegularFile, path);
  } else if ((layout = ReadFileSignature(fd, error))) {
    // The whole file is held in memory, so anything over kMaxSignedFile (2 GiB) fails with
    // errSecCSTooBig.
    if (layout->codeLength > kMaxSignedFile) {
      Fail(error, errSecCSTooBig, path);
    } else {
      cv::Data data(static_cast<size_t>(layout->codeLength));
      size_t done = 0;
      while (done < data.size()) {
        // Each read uses an explicit offset. EINTR retries the read; an error or an early end of
        // file stops the loop with done short, and the check below then fails.
        ssize_t got = ::pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
      }
      // mode is set only on success. The 07777 mask keeps the setuid, setgid and sticky bits along
      // with the permissions.
      if (done == data.size()) {
        bytes = std::move(data);
        *mode = info.st_mode & 07777;
      } else {
        Fail(error, errSecCSSignatureNotVerifiable, path);
      }
    }
  }
  ::close(fd);
  return bytes;
}

bool SignFile(const std::string& path, const SigningIdentity& identity, const SigningOptions& options,
              HVError* error) {
  mode_t mode = 0755;
  auto bytes = ReadCodeBytes(path, &mode, error);
  if (!bytes) return false;
  CodeDirectory directory;
  // An explicit identifier wins; otherwise the file's base name is used.
  directory.identifier = options.identifier.value_or(BaseName(path));
  directory.flags = options.flags;
  directory.executableLength = bytes->size();
  // 32 bytes is the SHA-256 size, which Parse requires of executableHash.
  directory.executableHash.resize(32);
  EVP_Digest(bytes->data(), bytes->size(), directory.executableHash.data(), nullptr, EVP_sha256(), nullptr);
  auto signature = Seal(directory, identity, error);
  if (!signature) return false;
  cv::Data trailer = EncodeFileSignature(*signature);
  bytes->insert(bytes->end(), trailer.begin(), trailer.end());
  // The rewrite keeps the mode bits read above.
  return fs::WriteFileAtomically(path, *bytes, mode, error);
}

bool SignBundle(const std::string& path, const SigningIdentity& identity, const SigningOptions& options,
                HVError* error) {
  auto layout = ReadBundleLayout(path, error);
  if (!layout) return false;
  CodeDirectory directory;
  // The identifier comes from the caller's option first, then the bundle's own identifier, then
  // the folder's base name.
  directory.identifier = options.identifier.value_or(layout->bundleIdentifier.value_or(BaseName(path)));
  directory.flags = options.flags;
  directory.mainExecutable = layout->mainExecutable;

  int fd = ::open(layout->mainExecutablePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(error, errSecCSNoMainExecutable, layout->mainExecutablePath);
  struct stat info {};
  std::optional<cv::Data> hash;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    // The length comes from fstat on the same descriptor that is then hashed, so the whole
    // executable is covered.
    directory.executableLength = static_cast<uint64_t>(info.st_size);
    hash = HashFileBytes(fd, directory.executableLength, error);
  } else {
    Fail(error, errSecCSRegularFile, layout->mainExecutablePath);
  }
  ::close(fd);
  // The descriptor is closed before this check, so it is released on both the success and the
  // failure path.
  if (!hash) return false;
  directory.executableHash = std::move(*hash);

  auto resources = SealBundleResources(*layout, error);
  if (!resources) return false;
  directory.resources = std::move(*resources);
  auto signature = Seal(directory, identity, error);
  // Nothing is written unless the executable hash, every resource seal and the CMS signature have
  // all succeeded.
  return signature && WriteBundleSignature(path, *signature, error);
}

}  // namespace

std::optional<SigningIdentity> SigningIdentity::Load(const std::string& keyPath, const std::string& certificatePath,
                                                     const std::string& chainPath, HVError* error) {
  auto key = PrivateKey::LoadFile(keyPath, error);
  if (!key) return std::nullopt;
  auto certificates = Certificate::LoadFile(certificatePath, error);
  if (!certificates) return std::nullopt;
  // The first certificate in the file is the signer's, and any others in it become the chain.
  // Certificates from chainPath are appended after them.
  std::vector<Certificate> chain(certificates->begin() + 1, certificates->end());
  if (!chainPath.empty()) {
    auto more = Certificate::LoadFile(chainPath, error);
    if (!more) return std::nullopt;
    chain.insert(chain.end(), more->begin(), more->end());
  }
  // The key must belong to the signer's certificate; a mismatch fails with errSecParam naming the
  // key file.
  if (!key->matches(certificates->front())) {
    Fail(error, errSecParam, keyPath);
    return std::nullopt;
  }
  return SigningIdentity{*key, certificates->front(), std::move(chain)};
}

bool SignCode(const std::string& path, const SigningIdentity& identity, const SigningOptions& options,
              HVError* error) {
  // An explicitly empty identifier is refused with errSecParam; leaving the identifier unset
  // selects the default.
  if (options.identifier && options.identifier->empty()) return Fail(error, errSecParam);
  struct stat info {};
  // stat follows symlinks, so a link to a folder is signed as a bundle. A link to a file is then
  // refused by ReadCodeBytes, which opens with O_NOFOLLOW.
  if (::stat(path.c_str(), &info) != 0) return Fail(error, errSecCSStaticCodeNotFound, path);
  if (S_ISDIR(info.st_mode)) return SignBundle(path, identity, options, error);
  return SignFile(path, identity, options, error);
}

bool RemoveCodeSignature(const std::string& path, HVError* error) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Fail(error, errSecCSStaticCodeNotFound, path);
  // A bundle's signature lives only in this folder, so removing the tree unsigns the bundle.
  if (S_ISDIR(info.st_mode)) return fs::RemoveTree(path + "/Contents/" + std::string(kCodeSignatureFolder), error);
  mode_t mode = 0755;
  // A plain file is rewritten with only its code bytes, which drops the trailer and keeps the
  // file's mode.
  auto bytes = ReadCodeBytes(path, &mode, error);
  return bytes && fs::WriteFileAtomically(path, *bytes, mode, error);
}

}  // namespace cv::security
