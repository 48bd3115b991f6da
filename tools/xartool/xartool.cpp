// xartool: builds, lists, verifies and extracts XAR packages.
//
//   xartool create -C <folder> -o <archive> [--sign cms|rsa|both --key <key.pem> --chain <chain.pem>]
//                  [--toc-checksum sha1|sha256|sha512|md5] [--checksum sha1|sha256|sha512|md5|none]
//                  [--compression gzip|none] [--root-owned]
//   xartool list <archive>       the files of the TOC and the signatures with their certificates
//   xartool toc <archive>        the TOC as XML
//   xartool verify <archive>     every file checksum and the cryptography of every signature
//   xartool extract <archive> -C <folder>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/core/format.h"
#include "platform/xar/archive.h"
#include "platform/xar/extract.h"
#include "platform/xar/signing.h"
#include "platform/xar/writer.h"

namespace {

using namespace cv::xar;

// Exit codes: 0 on success, 1 when an operation fails, 2 for a bad command line.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int Usage() {
  std::fputs(
      "usage: xartool create -C <folder> -o <archive> [--sign cms|rsa|both --key <key.pem> --chain <chain.pem>]\n"
      "                      [--toc-checksum sha1|sha256|sha512|md5] [--checksum sha1|sha256|sha512|md5|none]\n"
      "                      [--compression gzip|none] [--root-owned]\n"
      "       xartool list <archive>\n"
      "       xartool toc <archive>\n"
      "       xartool verify <archive>\n"
      "       xartool extract <archive> -C <folder>\n",
      stderr);
  return kExitUsage;
}

// Returns the failure code so callers can write return Fail(error) in one step.
int Fail(const HVError& error) {
  std::fprintf(stderr, "xartool: %s\n", error.localizedDescription().c_str());
  return kExitFailure;
}

// Parses a DER certificate into a one-line subject name. A certificate that cannot be parsed
// yields a placeholder, so listing continues past it.
std::string SubjectOf(const cv::Data& der) {
  const unsigned char* cursor = der.data();
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  if (!certificate) return "(unreadable certificate)";
  char* text = X509_NAME_oneline(X509_get_subject_name(certificate), nullptr, 0);
  std::string subject = text ? text : "";
  OPENSSL_free(text);
  X509_free(certificate);
  return subject;
}

// Builds an ls-style mode string: a type letter, then nine permission letters. For a regular file
// with mode 0755 the bits 111101101 give "-rwxr-xr-x". A missing mode prints all dashes, and
// regular files and any other type get '-'.
std::string ModeText(const File& file) {
  char kind = '-';
  switch (file.type()) {
    case FileType::Directory: kind = 'd'; break;
    case FileType::Symlink: kind = 'l'; break;
    case FileType::Hardlink: kind = 'h'; break;
    case FileType::CharacterDevice: kind = 'c'; break;
    case FileType::BlockDevice: kind = 'b'; break;
    case FileType::Fifo: kind = 'p'; break;
    case FileType::Socket: kind = 's'; break;
    default: break;
  }
  uint32_t mode = file.mode().value_or(0);
  std::string text(1, kind);
  const char* letters = "rwxrwxrwx";
  // Bit 8 is the owner read bit, so index 8 - bit maps it to letters[0]. The checks run from high
  // bits to low.
  for (int bit = 8; bit >= 0; --bit) text += (mode >> bit & 1) ? letters[8 - bit] : '-';
  return text;
}

// Prints the open error itself, so callers only turn a null result into kExitFailure.
std::unique_ptr<Archive> OpenOrReport(const std::string& path) {
  HVError error;
  auto archive = Archive::Open(path, &error);
  if (!archive) Fail(error);
  return archive;
}

int List(const std::string& path) {
  auto archive = OpenOrReport(path);
  if (!archive) return kExitFailure;
  if (auto checksum = archive->tocChecksum()) {
    std::printf("TOC checksum: %s (heap offset %llu, %llu bytes)\n", checksum->style.c_str(),
                static_cast<unsigned long long>(checksum->offset), static_cast<unsigned long long>(checksum->size));
  } else {
    std::printf("TOC checksum: none\n");
  }
  if (auto created = archive->tocProperty("creation-time")) std::printf("Created: %s\n", created->c_str());
  size_t index = 0;
  for (const Signature& signature : archive->signatures()) {
    // Signatures are numbered from 1, while the certificates inside each signature are numbered
    // from 0.
    std::printf("Signature %zu: %s <%s>, %llu bytes at heap offset %llu\n", ++index, signature.type.c_str(),
                signature.element.c_str(), static_cast<unsigned long long>(signature.size),
                static_cast<unsigned long long>(signature.offset));
    for (size_t i = 0; i < signature.certificates.size(); ++i) {
      std::printf("  certificate %zu: %s\n", i, SubjectOf(signature.certificates[i]).c_str());
    }
  }
  for (const Subdoc& subdoc : archive->subdocs()) std::printf("Subdocument: %s\n", subdoc.name().c_str());
  std::printf("Files:\n");
  for (const File& file : archive->files()) {
    uint64_t size = 0;
    // Size stays 0 for entries with no data or no recorded size.
    if (auto data = file.data(); data && data->size) size = *data->size;
    // Prefers the user and group names, then falls back to the numeric ids, then to 0.
    std::string owner = file.user().value_or(std::to_string(file.uid().value_or(0))) + "/" +
                        file.group().value_or(std::to_string(file.gid().value_or(0)));
    std::string line = file.path().empty() ? "(no path)" : file.path();
    // The arrow and link target are shown only for symlinks, not for hardlinks.
    if (auto target = file.linkTarget(); target && file.type() == FileType::Symlink) line += " -> " + *target;
    std::printf("  %s %-16s %12llu  %s\n", ModeText(file).c_str(), owner.c_str(), static_cast<unsigned long long>(size),
                line.c_str());
  }
  return 0;
}

int Toc(const std::string& path) {
  auto archive = OpenOrReport(path);
  if (!archive) return kExitFailure;
  std::fputs(archive->tocXml().c_str(), stdout);
  return 0;
}

int Verify(const std::string& path) {
  auto archive = OpenOrReport(path);
  if (!archive) return kExitFailure;
  HVError error;
  // File checksums are checked first, and a failure there stops before any signature is checked.
  if (!archive->verifyAll(&error)) return Fail(error);
  std::printf("%zu files verified\n", archive->files().size());
  int status = 0;
  for (const Signature& signature : archive->signatures()) {
    cv::Data signedData;
    cv::Data bytes;
    // Every signature is checked and printed even after an earlier one fails. The exit status
    // becomes a failure if any signature fails, including when its signed data cannot be copied.
    bool ok = archive->copySignedData(signature, &signedData, &bytes, &error);
    if (ok && signature.type == "RSA") {
      // RSA signatures are checked against the first certificate only. An empty certificate list
      // counts as invalid.
      ok = !signature.certificates.empty() && VerifyRSASignature(signature.certificates.front(), signedData, bytes, &error);
    } else if (ok && signature.type == "CMS") {
      ok = VerifyCMSSignature(bytes, signedData, signature.certificates, &error);
    } else if (ok) {
      ok = false;
      // Any signature type other than RSA and CMS is reported as invalid.
      error = HVError::WithDescription(std::string(kErrorDomain), ENOTSUP, "unknown signature type");
    }
    std::printf("Signature %s: %s\n", signature.type.c_str(), ok ? "valid" : error.localizedDescription().c_str());
    if (!ok) status = kExitFailure;
  }
  return status;
}

int ExtractTo(const std::string& path, const std::string& folder) {
  auto archive = OpenOrReport(path);
  if (!archive) return kExitFailure;
  HVError error;
  if (!Extract(*archive, folder, &error)) return Fail(error);
  return 0;
}

// Options may come in any order, and a repeated option overwrites the earlier value. An unknown
// option, a missing value, or a --sign or --compression word outside its allowed set returns
// Usage. Checksum names are passed to the writer unchecked.
int Create(const std::vector<std::string>& arguments) {
  std::string folder, output, sign, key, chain;
  WriteOptions options;
  bool rootOwned = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Takes the next argument as the value and advances i, so the loop does not read the value
    // again as an option.
    auto value = [&](std::string& out) {
      if (i + 1 >= arguments.size()) return false;
      out = arguments[++i];
      return true;
    };
    std::string compression;
    bool ok = true;
    if (argument == "-C") {
      ok = value(folder);
    } else if (argument == "-o") {
      ok = value(output);
    } else if (argument == "--sign") {
      ok = value(sign) && (sign == "cms" || sign == "rsa" || sign == "both");
    } else if (argument == "--key") {
      ok = value(key);
    } else if (argument == "--chain") {
      ok = value(chain);
    } else if (argument == "--toc-checksum") {
      ok = value(options.tocChecksum);
    } else if (argument == "--checksum") {
      ok = value(options.fileChecksum);
    } else if (argument == "--compression") {
      ok = value(compression) && (compression == "gzip" || compression == "none");
      // Anything other than "none" selects gzip. An invalid word still reaches this line, but
      // Usage is returned right after.
      options.encoding = compression == "none" ? Encoding::None : Encoding::Gzip;
    } else if (argument == "--root-owned") {
      rootOwned = true;
    } else {
      ok = false;
    }
    if (!ok) return Usage();
  }
  if (folder.empty() || output.empty()) return Usage();
  // Signing needs both the key and the chain.
  if (!sign.empty() && (key.empty() || chain.empty())) return Usage();
  if (rootOwned) options.owner = Ownership{};
  HVError error;
  auto load = [&](SignatureKind kind) {
    auto identity = LoadSigningIdentity(kind, key, chain, &error);
    if (identity) options.signatures.push_back(std::move(*identity));
    return identity.has_value();
  };
  // RSA is loaded before CMS, so with "both" the RSA signature comes first in options.signatures.
  // The test relies on this order when it expects RSA as signature 1.
  if ((sign == "rsa" || sign == "both") && !load(SignatureKind::RSA)) return Fail(error);
  if ((sign == "cms" || sign == "both") && !load(SignatureKind::CMS)) return Fail(error);
  Writer writer(options);
  // The tree is added with an empty prefix, so archive paths are relative to the folder. write
  // runs only if addTree succeeded.
  if (!writer.addTree(folder, "", &error) || !writer.write(output, &error)) return Fail(error);
  return 0;
}

}  // namespace

// The first argument picks the command. Every command except create needs an exact argument count,
// and extract accepts only "<archive> -C <folder>" in that order.
int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) return Usage();
  std::string command = arguments.front();
  arguments.erase(arguments.begin());
  if (command == "create") return Create(arguments);
  if (command == "list" && arguments.size() == 1) return List(arguments[0]);
  if (command == "toc" && arguments.size() == 1) return Toc(arguments[0]);
  if (command == "verify" && arguments.size() == 1) return Verify(arguments[0]);
  if (command == "extract" && arguments.size() == 3 && arguments[1] == "-C") return ExtractTo(arguments[0], arguments[2]);
  return Usage();
}
