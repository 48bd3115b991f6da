// cvcodesign: signs code (a file or a bundle), checks signatures and shows signing information.
//
//   cvcodesign sign --key KEY --cert CERT [--chain CHAIN] [--identifier ID] [--flags BITS] PATH...
//   cvcodesign verify [--requirement TEXT] [--consider-expiration] (PATH | --pid PID)...
//   cvcodesign display (PATH | --pid PID)
//   cvcodesign remove PATH...
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/security/code_signer.h"
#include "platform/security/os_status.h"
#include "platform/security/requirement.h"
#include "platform/security/static_code.h"

namespace {

using namespace cv::security;

int Usage() {
  std::fprintf(stderr,
               "usage: cvcodesign sign --key KEY --cert CERT [--chain CHAIN] [--identifier ID] [--flags BITS] PATH...\n"
               "       cvcodesign verify [--requirement TEXT] [--consider-expiration] (PATH | --pid PID)...\n"
               "       cvcodesign display (PATH | --pid PID)\n"
               "       cvcodesign remove PATH...\n");
  // Status 2 for a usage error, apart from 1 for a target that failed.
  return 2;
}

// Base 0 accepts decimal, "0x" hexadecimal and leading-zero octal, e.g. "0x10" gives 16; trailing
// characters and values above UINT32_MAX are rejected.
std::optional<uint32_t> ParseFlags(const char* text) {
  errno = 0;
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// A code target: a path, or a running process named with --pid.
struct Target {
  std::string path;
  std::optional<pid_t> pid;
  // Process targets print as "+PID", e.g. "+123".
  std::string name() const { return pid ? "+" + std::to_string(*pid) : path; }
};

std::optional<StaticCode> Open(const Target& target, HVError* error) {
  if (target.pid) {
    // The running process's code is wrapped as a StaticCode, so verify and display follow one path
    // for both kinds of target.
    auto code = Code::CopyGuestWithPID(*target.pid, error);
    if (!code) return std::nullopt;
    return StaticCode(*code);
  }
  return StaticCode::CreateWithPath(target.path, error);
}

// Collects the targets after the options; false on a malformed --pid.
bool ParseTargets(int argc, char** argv, int start, std::vector<Target>* targets) {
  for (int i = start; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pid") == 0) {
      if (i + 1 >= argc) return false;
      // Parsed with ParseFlags, so a PID may also be given in hex or octal.
      auto pid = ParseFlags(argv[++i]);
      if (!pid || *pid == 0 || *pid > INT32_MAX) return false;
      targets->push_back({{}, static_cast<pid_t>(*pid)});
    } else {
      targets->push_back({argv[i], std::nullopt});
    }
  }
  return !targets->empty();
}

int Sign(int argc, char** argv) {
  std::string key, certificate, chain;
  SigningOptions options;
  int i = 2;
  // Options are read in pairs up to the first argument that does not start with '-'; every option
  // takes a value.
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    if (option == "--key") {
      key = value;
    } else if (option == "--cert") {
      certificate = value;
    } else if (option == "--chain") {
      chain = value;
    } else if (option == "--identifier") {
      options.identifier = value;
    } else if (option == "--flags") {
      auto flags = ParseFlags(value);
      if (!flags) return Usage();
      options.flags = *flags;
    } else {
      return Usage();
    }
  }
  // Key, certificate and at least one path are required.
  if (key.empty() || certificate.empty() || i >= argc) return Usage();
  HVError error;
  auto identity = SigningIdentity::Load(key, certificate, chain, &error);
  if (!identity) {
    std::fprintf(stderr, "cvcodesign: cannot load the signing identity: %s\n", error.localizedDescription().c_str());
    return 1;
  }
  int status = 0;
  // Every path is attempted; the status becomes 1 if any one fails.
  for (; i < argc; ++i) {
    if (!SignCode(argv[i], *identity, options, &error)) {
      std::fprintf(stderr, "%s: %s\n", argv[i], error.localizedDescription().c_str());
      status = 1;
    } else {
      std::printf("%s: signed\n", argv[i]);
    }
  }
  return status;
}

int Verify(int argc, char** argv) {
  std::optional<Requirement> requirement;
  // Every architecture and nested code are checked by default; expiration only on request.
  uint32_t flags = kSecCSCheckAllArchitectures | kSecCSCheckNestedCode;
  int i = 2;
  // Stops at --pid so that it is parsed as a target, not as an option.
  for (; i < argc && argv[i][0] == '-' && std::strcmp(argv[i], "--pid") != 0; ++i) {
    std::string option = argv[i];
    if (option == "--consider-expiration") {
      flags |= kSecCSConsiderExpiration;
    } else if (option == "--requirement" && i + 1 < argc) {
      HVError error;
      requirement = Requirement::CreateWithString(argv[++i], &error);
      if (!requirement) {
        std::fprintf(stderr, "cvcodesign: %s\n", error.localizedDescription().c_str());
        // Requirement text that does not parse exits with the usage status, 2.
        return 2;
      }
    } else {
      return Usage();
    }
  }
  std::vector<Target> targets;
  if (!ParseTargets(argc, argv, i, &targets)) return Usage();
  int status = 0;
  for (const Target& target : targets) {
    HVError error;
    auto code = Open(target, &error);
    // A failed Open skips the check, and error then holds Open's error.
    if (code && code->checkValidity(flags, requirement ? &*requirement : nullptr, &error) == errSecSuccess) {
      std::printf("%s: valid on disk%s\n", target.name().c_str(),
                  requirement ? " and satisfies the requirement" : "");
      continue;
    }
    std::fprintf(stderr, "%s: %s (%lld)\n", target.name().c_str(), error.localizedDescription().c_str(),
                 static_cast<long long>(error.code()));
    status = 1;
  }
  return status;
}

int Display(int argc, char** argv) {
  std::vector<Target> targets;
  // Exactly one target is allowed.
  if (!ParseTargets(argc, argv, 2, &targets) || targets.size() != 1) return Usage();
  HVError error;
  auto code = Open(targets.front(), &error);
  auto information = code ? code->copySigningInformation(&error) : std::nullopt;
  if (!information) {
    std::fprintf(stderr, "%s: %s\n", targets.front().name().c_str(), error.localizedDescription().c_str());
    return 1;
  }
  std::printf("Executable=%s\n", information->mainExecutable.c_str());
  // For unsigned code only the executable line is printed, and the status is 1.
  if (!information->isSigned) {
    std::printf("%s: code object is not signed at all\n", targets.front().name().c_str());
    return 1;
  }
  std::printf("Identifier=%s\n", information->identifier.c_str());
  std::printf("Format=%s\n", code->isBundle() ? "bundle" : "file");
  std::printf("Flags=0x%x\n", information->flags);
  std::string unique;
  // The code directory hash is printed as lowercase hex, two digits per byte.
  for (uint8_t byte : information->unique) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", byte);
    unique += hex;
  }
  std::printf("CDHash=%s\n", unique.c_str());
  for (const Certificate& certificate : information->certificates) {
    // The subject summary stands in for a certificate that has no common name.
    std::printf("Authority=%s\n", certificate.commonName().value_or(certificate.subjectSummary()).c_str());
  }
  std::printf("TeamIdentifier=%s\n", information->teamIdentifier.value_or("not set").c_str());
  return 0;
}

int Remove(int argc, char** argv) {
  if (argc < 3) return Usage();
  int status = 0;
  for (int i = 2; i < argc; ++i) {
    HVError error;
    // Keeps going after a failure; the status reports whether any removal failed.
    if (!RemoveCodeSignature(argv[i], &error)) {
      std::fprintf(stderr, "%s: %s\n", argv[i], error.localizedDescription().c_str());
      status = 1;
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string command = argv[1];
  // Each command gets the full argv and reads its own arguments from index 2.
  if (command == "sign") return Sign(argc, argv);
  if (command == "verify") return Verify(argc, argv);
  if (command == "display") return Display(argc, argv);
  if (command == "remove") return Remove(argc, argv);
  return Usage();
}
