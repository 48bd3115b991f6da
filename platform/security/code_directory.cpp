/*
 * Converts a code directory to and from a binary property list and checks the shape of one read
 * back. serialize writes the fixed version and hash-type keys with the identifier, flags and
 * executable digest, and adds MainExecutable and Resources only for a bundle. Parse reverses this
 * and refuses any dictionary whose keys are missing, mistyped or out of range. IsSafeRelativePath
 * is the rule Parse applies to the main executable and to every resource key, so a directory that
 * parses never names an absolute path or one that climbs out of its folder.
 */
#include "platform/security/code_directory.h"

#include <openssl/sha.h>

#include "platform/security/os_status.h"
#include "platform/serialization/property_list.h"

namespace cv::security {

namespace {

// Parse refuses any input larger than 64 << 20 bytes (64 MiB) before the property-list parser sees
// it.
constexpr size_t kMaxCodeDirectory = 64u << 20;

// Records the status in error and yields nullopt, so each check in Parse can return through one
// call. The default status covers a malformed shape; callers pass another one only for an
// unsupported version or digest.
std::optional<CodeDirectory> Invalid(HVError* error, OSStatus status = errSecCSSignatureInvalid) {
  HVSetError(error, OSStatusError(status));
  return std::nullopt;
}

}  // namespace

// Splits the path on '/' and checks each component. "Resources/a.txt" passes, while "/x", "a//b",
// "a/" (its last component is empty), "./a" and "a/../b" all fail.
bool IsSafeRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  // Using <= lets the text after the last slash be checked. For "a/b" the passes see "a" (start 0,
  // end 1) and "b" (start 2, end 3); then start becomes 4 and the loop stops.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") return false;
    start = end + 1;
  }
  return true;
}

cv::Data CodeDirectory::serialize() const {
  cv::Dictionary root{
      {"Version", kVersion},
      {"Identifier", identifier},
      {"Flags", static_cast<int64_t>(flags)},
      {"HashType", std::string(kHashType)},
      {"ExecutableHash", executableHash},
      {"ExecutableLength", static_cast<int64_t>(executableLength)},
  };
  // Only a bundle, meaning one with a non-empty mainExecutable, writes these keys. Parse treats
  // the absence of both keys as a plain file.
  if (isBundle()) {
    root["MainExecutable"] = mainExecutable;
    cv::Dictionary sealed;
    // A file seal is stored as its bare digest and a symlink as a one-key dictionary; these are
    // the two shapes Parse tells apart.
    for (const auto& [path, seal] : resources) {
      if (seal.kind == ResourceSeal::Kind::File) {
        sealed[path] = seal.hash;
      } else {
        sealed[path] = cv::Dictionary{{"Symlink", seal.target}};
      }
    }
    root["Resources"] = std::move(sealed);
  }
  // A serialization failure yields empty data, which Seal in code_signer.cpp reports as
  // errSecCSInternalError instead of signing nothing.
  return plist::Serialize(cv::Value(std::move(root)), plist::Format::Binary).value_or(cv::Data{});
}

std::optional<CodeDirectory> CodeDirectory::Parse(std::span<const uint8_t> bytes, HVError* error) {
  if (bytes.empty() || bytes.size() > kMaxCodeDirectory) return Invalid(error);
  auto value = plist::Parse(bytes);
  if (!value || !value->isDictionary()) return Invalid(error);

  const cv::Value* version = value->find("Version");
  const cv::Value* identifier = value->find("Identifier");
  const cv::Value* flags = value->find("Flags");
  const cv::Value* hashType = value->find("HashType");
  const cv::Value* executableHash = value->find("ExecutableHash");
  const cv::Value* executableLength = value->find("ExecutableLength");
  // The version is checked first, so a directory in another version gets
  // errSecCSSignatureUnsupported instead of a generic shape error.
  if (!version || !version->isInteger() || version->integerValue() != kVersion) {
    return Invalid(error, errSecCSSignatureUnsupported);
  }
  if (!hashType || !hashType->isString()) return Invalid(error);
  // A missing or non-string hash type counts as malformed. A well-formed string naming another
  // algorithm reports errSecCSUnsupportedDigestAlgorithm.
  if (*hashType->string() != kHashType) return Invalid(error, errSecCSUnsupportedDigestAlgorithm);
  // Flags must fit in 0..UINT32_MAX so the cast below loses nothing. The digest must be exactly 32
  // bytes (SHA-256), and the identifier must be non-empty.
  if (!identifier || !identifier->isString() || identifier->string()->empty() || !flags || !flags->isInteger() ||
      flags->integerValue() < 0 || flags->integerValue() > UINT32_MAX || !executableHash ||
      !executableHash->isData() || executableHash->data()->size() != SHA256_DIGEST_LENGTH || !executableLength ||
      !executableLength->isInteger() || executableLength->integerValue() < 0) {
    return Invalid(error);
  }
  CodeDirectory directory;
  directory.identifier = *identifier->string();
  directory.flags = static_cast<uint32_t>(flags->integerValue());
  directory.executableHash = *executableHash->data();
  directory.executableLength = static_cast<uint64_t>(executableLength->integerValue());

  const cv::Value* mainExecutable = value->find("MainExecutable");
  const cv::Value* resources = value->find("Resources");
  // Neither bundle key present means a plain file; a directory with only one of them is refused.
  if (!mainExecutable && !resources) return directory;
  // An empty MainExecutable fails IsSafeRelativePath, so every directory parsed as a bundle has
  // isBundle() true, matching what serialize wrote.
  if (!mainExecutable || !mainExecutable->isString() || !IsSafeRelativePath(*mainExecutable->string()) ||
      !resources || !resources->isDictionary()) {
    return Invalid(error);
  }
  directory.mainExecutable = *mainExecutable->string();
  for (const auto& [path, entry] : *resources->dictionary()) {
    if (!IsSafeRelativePath(path)) return Invalid(error);
    ResourceSeal seal;
    // A 32-byte data value is a file seal. Any other value must carry a string Symlink entry, or
    // the whole directory is refused. An empty Resources dictionary is accepted.
    if (entry.isData() && entry.data()->size() == SHA256_DIGEST_LENGTH) {
      seal.hash = *entry.data();
    } else if (const cv::Value* target = entry.find("Symlink"); target && target->isString()) {
      seal.kind = ResourceSeal::Kind::Symlink;
      seal.target = *target->string();
    } else {
      return Invalid(error);
    }
    directory.resources.emplace(path, std::move(seal));
  }
  return directory;
}

}  // namespace cv::security
