/*
 * Builds code objects from a path and answers validity and signing questions about them.
 * CreateWithPath resolves the path, decides between a plain file and a bundle (a folder, or the
 * main executable inside one), opens the executable once and reads its signature into a shared
 * State. Every later answer comes from that descriptor and that stored signature, so a file
 * swapped in at the path afterwards changes nothing. checkValidity verifies the CMS over the
 * code-directory bytes, matches the directory to the code's kind, hashes the executable, compares
 * resource seals, evaluates a requirement and rechecks running code; copySigningInformation reads
 * the same signature without validating it.
 */
#include "platform/security/static_code.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/core/format.h"
#include "platform/security/cms.h"
#include "platform/security/code_directory.h"
#include "platform/security/code_state.h"
#include "platform/security/signature_storage.h"

namespace cv::security {

namespace {

// Attaches the path under kHVFilePathErrorKey only when one is given, and returns the status so
// callers can write "return Report(...)".
OSStatus Report(HVError* error, OSStatus status, const std::string& path = {}) {
  HVError failure = OSStatusError(status);
  if (!path.empty()) failure.userInfo()[std::string(kHVFilePathErrorKey)] = path;
  HVSetError(error, std::move(failure));
  return status;
}

// Running code stays the code that was checked only while its process is alive and still runs the
// executable that was pinned (an exec in between replaces it).
bool StillRunsPinnedExecutable(const StaticCode::State& state) {
  // Without a pidfd there is no pinned process to recheck.
  if (state.pidfd < 0) return true;
  if (!PidFDProcessIsAlive(state.pidfd)) return false;
  struct stat info {};
  std::string link = "/proc/" + std::to_string(state.pid) + "/exe";
  if (::stat(link.c_str(), &info) != 0) return false;
  // Liveness is asked again after the stat: if the process ended and its id was reused in between,
  // /proc would have described another process, and this final check rejects that.
  return info.st_dev == state.device && info.st_ino == state.inode && PidFDProcessIsAlive(state.pidfd);
}

// Checks both directions: every sealed path must exist with an equal seal (catching changes and
// removals), and every actual path must be sealed (catching additions); the first mismatch is
// reported with its full path under Contents/.
OSStatus CompareResources(const BundleLayout& bundle, const std::map<std::string, ResourceSeal>& sealed,
                          HVError* error) {
  HVError failure;
  auto actual = SealBundleResources(bundle, &failure);
  if (!actual) {
    HVSetError(error, failure);
    return static_cast<OSStatus>(failure.code());
  }
  std::string contents = bundle.path + "/Contents/";
  for (const auto& [path, seal] : sealed) {
    auto found = actual->find(path);
    if (found == actual->end() || !(found->second == seal)) return Report(error, errSecCSBadResource, contents + path);
  }
  for (const auto& [path, seal] : *actual) {
    if (!sealed.contains(path)) return Report(error, errSecCSBadResource, contents + path);
  }
  return errSecSuccess;
}

}  // namespace

std::optional<StaticCode> StaticCode::CreateWithPath(const std::string& path, HVError* error) {
  char resolved[PATH_MAX];
  // realpath gives the canonical path kept as path(); EACCES on the way means the code exists but
  // cannot be read, so it is reported as not verifiable rather than missing.
  if (path.empty() || !::realpath(path.c_str(), resolved)) {
    Report(error, errno == EACCES ? errSecCSSignatureNotVerifiable : errSecCSStaticCodeNotFound, path);
    return std::nullopt;
  }
  auto state = std::make_shared<State>();
  state->path = resolved;
  struct stat info {};
  if (::stat(resolved, &info) != 0) {
    Report(error, errSecCSStaticCodeNotFound, path);
    return std::nullopt;
  }
  if (S_ISDIR(info.st_mode)) {
    auto layout = ReadBundleLayout(state->path, error);
    if (!layout) return std::nullopt;
    state->bundle = std::move(layout);
  } else if (!S_ISREG(info.st_mode)) {
    Report(error, errSecCSBadObjectFormat, path);
    return std::nullopt;
  } else if (auto bundle = BundleForMainExecutable(state->path)) {
    auto layout = ReadBundleLayout(*bundle, error);
    if (!layout) return std::nullopt;
    state->path = *bundle;
    state->bundle = std::move(layout);
  }
  state->mainExecutablePath = state->bundle ? state->bundle->mainExecutablePath : state->path;
  // This descriptor pins the executable for every later check. O_NOFOLLOW refuses a symlink as the
  // last component, and O_NONBLOCK keeps a FIFO from blocking the open so fstat can reject it as
  // not regular.
  state->executableFd = ::open(state->mainExecutablePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat opened {};
  if (state->executableFd < 0 || ::fstat(state->executableFd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    // ENOENT maps to not found, EACCES to not verifiable, and any other failure to
    // errSecCSRegularFile.
    Report(error,
           errno == ENOENT ? errSecCSStaticCodeNotFound
           : errno == EACCES ? errSecCSSignatureNotVerifiable
                             : errSecCSRegularFile,
           state->mainExecutablePath);
    return std::nullopt;
  }
  // Signature read failures are stored in signatureStatus rather than failing creation, so the
  // object still exists and the later calls report them.
  state->loadSignature();
  return StaticCode(std::move(state));
}

// A bundle's executable is all code, so its file size is the code length and the signature comes
// from _CodeSignature. A plain file's trailer is split off: a 10,000-byte file with a 1,200-byte
// blob and the 16-byte trailer has 8,784 code bytes.
void StaticCode::State::loadSignature() {
  struct stat info {};
  if (::fstat(executableFd, &info) != 0) {
    signatureStatus = errSecCSSignatureNotVerifiable;
    return;
  }
  executableLength = static_cast<uint64_t>(info.st_size);
  HVError failure;
  if (bundle) {
    auto found = ReadBundleSignature(bundle->path, &failure);
    if (found) {
      // An inner nullopt means an unsigned bundle, so signature stays empty and signatureStatus
      // stays successful.
      signature = std::move(*found);
    } else {
      signatureStatus = static_cast<OSStatus>(failure.code());
    }
    return;
  }
  auto file = ReadFileSignature(executableFd, &failure);
  if (!file) {
    signatureStatus = static_cast<OSStatus>(failure.code());
    return;
  }
  executableLength = file->codeLength;
  signature = std::move(file->signature);
}

const std::string& StaticCode::path() const { return state_->path; }

const std::string& StaticCode::mainExecutablePath() const { return state_->mainExecutablePath; }

bool StaticCode::isBundle() const { return state_->bundle.has_value(); }

bool StaticCode::isRunning() const { return state_->running; }

OSStatus StaticCode::checkValidity(uint32_t flags, const Requirement* requirement, HVError* error) const {
  const State& state = *state_;
  // A stored read failure is reported before anything else; only then does a missing signature
  // mean errSecCSUnsigned.
  if (state.signatureStatus != errSecSuccess) return Report(error, state.signatureStatus);
  if (!state.signature) return Report(error, errSecCSUnsigned);
  const EmbeddedSignature& signature = *state.signature;

  // The CMS signature must cover exactly these code-directory bytes.
  auto message = CMSSignedData::Decode(signature.cms, signature.codeDirectory);
  // The code-directory bytes are passed as the detached content. No decodable message or no signer
  // is an invalid signature, while any single signer that does not verify is a failed one.
  if (!message || message->signerCount() == 0) return Report(error, errSecCSSignatureInvalid);
  for (size_t i = 0; i < message->signerCount(); ++i) {
    if (message->signerStatus(i, false).status != CMSSignerStatus::Valid) return Report(error, errSecCSSignatureFailed);
  }
  HVError failure;
  auto directory = CodeDirectory::Parse(signature.codeDirectory, &failure);
  if (!directory) {
    HVSetError(error, failure);
    return static_cast<OSStatus>(failure.code());
  }
  // A directory made for a plain file does not seal a bundle, and the reverse.
  if (directory->isBundle() != state.bundle.has_value() ||
      (state.bundle && directory->mainExecutable != state.bundle->mainExecutable)) {
    return Report(error, errSecCSSignatureFailed);
  }

  // Lengths are compared first, so a truncated or extended file fails without being read; only the
  // first executableLength bytes are hashed, which keeps a plain file's blob and trailer out of
  // the hash.
  if (!(flags & kSecCSDoNotValidateExecutable)) {
    if (state.executableLength != directory->executableLength) {
      return Report(error, errSecCSSignatureFailed, state.mainExecutablePath);
    }
    auto hash = HashFileBytes(state.executableFd, state.executableLength, &failure);
    if (!hash) {
      HVSetError(error, failure);
      return static_cast<OSStatus>(failure.code());
    }
    if (*hash != directory->executableHash) return Report(error, errSecCSSignatureFailed, state.mainExecutablePath);
  }
  if (state.bundle && !(flags & kSecCSDoNotValidateResources)) {
    // Resource sealing only applies to bundles and is skipped with kSecCSDoNotValidateResources;
    // its own status and error are passed through unchanged.
    if (OSStatus resources = CompareResources(*state.bundle, directory->resources, error); resources != errSecSuccess) {
      return resources;
    }
  }
  if (requirement) {
    RequirementContext context;
    context.identifier = directory->identifier;
    // The requirement sees the first signer's chain in order, then every other certificate the
    // message carries that is not already in it, without duplicates.
    context.certificates = message->signerChain(0);
    for (const Certificate& certificate : message->certificates()) {
      if (std::find(context.certificates.begin(), context.certificates.end(), certificate) ==
          context.certificates.end()) {
        context.certificates.push_back(certificate);
      }
    }
    // Expiration counts when the caller asks for it or when the signature's own flags force it.
    context.considerExpiration =
        (flags & kSecCSConsiderExpiration) || (directory->flags & kSecCodeSignatureForceExpiration);
    if (!requirement->isSatisfiedBy(context)) return Report(error, errSecCSReqFailed);
  }
  // Running code is rechecked last, after everything else has passed.
  if (state.running && !StillRunsPinnedExecutable(state)) return Report(error, errSecCSGuestInvalid);
  return errSecSuccess;
}

// Unsigned code yields information with only mainExecutable and, for running code, pid set.
std::optional<SigningInformation> StaticCode::copySigningInformation(HVError* error) const {
  const State& state = *state_;
  if (state.signatureStatus != errSecSuccess) {
    Report(error, state.signatureStatus);
    return std::nullopt;
  }
  SigningInformation information;
  information.mainExecutable = state.mainExecutablePath;
  if (state.running) information.pid = state.pid;
  if (!state.signature) return information;
  const EmbeddedSignature& signature = *state.signature;

  auto message = CMSSignedData::Decode(signature.cms, signature.codeDirectory);
  // The directory is parsed before the message is inspected, so a damaged directory reports the
  // parser's own error; the message is only needed for its signer chain and is not verified here.
  auto directory = CodeDirectory::Parse(signature.codeDirectory, error);
  if (!directory) return std::nullopt;
  if (!message || message->signerCount() == 0) {
    Report(error, errSecCSSignatureInvalid);
    return std::nullopt;
  }
  information.isSigned = true;
  information.identifier = directory->identifier;
  information.flags = directory->flags;
  // status is filled from the same flags the signature carries.
  information.status = directory->flags;
  information.certificates = message->signerChain(0);
  if (!information.certificates.empty()) {
    // The team identifier is the leaf certificate's OU taken as it stands; nothing here checks the
    // chain behind it.
    information.teamIdentifier = information.certificates.front().organizationalUnitName();
  }
  // unique is 32 bytes, the SHA-256 of the exact code-directory bytes, so any change to the
  // directory changes it.
  information.unique.resize(SHA256_DIGEST_LENGTH);
  SHA256(signature.codeDirectory.data(), signature.codeDirectory.size(), information.unique.data());
  return information;
}

std::string Describe(const StaticCode& code) {
  // Running code is described with its pid; code on disk by its path alone.
  if (code.state_->running) return cv::Format("<code %@ (pid %d)>", code.path(), code.state_->pid);
  return cv::Format("<static code %@>", code.path());
}

}  // namespace cv::security
