/*
 * Builds Bundle values either from a bundle folder, whose Contents/Info.plist is read from disk,
 * or from a plain ELF executable, whose dictionary is read from its .info_plist section through
 * libelf. AtPath dispatches on file type: folders go to FolderBundle, and regular files go to
 * ForExecutable. ForExecutable climbs from Contents/MacOS back to an enclosing folder when there
 * is one, and otherwise uses PlainExecutable and ReadEmbeddedInfoPlist. Paths pass through
 * Normalized so that different spellings of one location give equal bundlePath values. Main runs
 * the same steps once for /proc/self/exe, keeping a folder's paths even when its Info.plist fails.
 */
#include "platform/bundle/bundle.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/fs/files.h"
#include "platform/serialization/property_list.h"

namespace cv {

namespace {

// Matched by exact string comparison against names from the section-header string table.
constexpr const char* kInfoPlistSection = ".info_plist";
// An information property list is a few kilobytes; anything near this is not one.
constexpr size_t kMaxInfoPlistSize = 1u << 20;

// The error for content that is present but unusable: a fixed description, domain
// kHVCocoaErrorDomain and code 3840, with the detail and the file path in user info, so every
// format failure here answers is() the same way whatever the detail says.
HVError FormatError(const std::string& path, std::string detail) {
  HVError error = HVError::WithDescription(std::string(kHVCocoaErrorDomain), 3840,
                                           "The data couldn’t be read because it isn’t in the correct format.");
  error.userInfo()["NSDebugDescription"] = std::move(detail);
  error.userInfo()[std::string(kHVFilePathErrorKey)] = path;
  return error;
}

// Absolute, without "." or ".." components or a trailing slash.
std::string Normalized(const std::string& path) {
  // The error_code overload keeps absolute() from throwing, for example when the working directory
  // cannot be determined; the path is then normalized as given.
  std::error_code code;
  std::filesystem::path absolute = std::filesystem::absolute(path, code);
  if (code) absolute = path;
  // lexically_normal keeps a trailing separator, e.g. "/tmp/X.app/Contents/../" becomes
  // "/tmp/X.app/", which the loop trims to "/tmp/X.app"; the size check leaves "/" itself alone.
  std::string text = absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Purely textual: "/a/b" gives "/a", "/a" gives "/", and "b" gives "."; callers pass normalized
// paths, since a trailing slash would change the answer.
std::string ParentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The text after the last slash, or the whole string when it has none.
std::string NameOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "X.app" for ".../X.app/Contents/MacOS/tool", else nullopt.
std::optional<std::string> EnclosingBundleFolder(const std::string& executable) {
  // Example: "/opt/X.app/Contents/MacOS/tool" gives macos "/opt/X.app/Contents/MacOS", contents
  // "/opt/X.app/Contents" and folder "/opt/X.app".
  const std::string macos = ParentOf(executable);
  const std::string contents = ParentOf(macos);
  if (NameOf(macos) != "MacOS" || NameOf(contents) != "Contents") return std::nullopt;
  const std::string folder = ParentOf(contents);
  // "Contents/MacOS/tool" would give "." and "/Contents/MacOS/tool" would give "/", neither of
  // which is taken as a bundle folder.
  if (folder == "/" || folder == ".") return std::nullopt;
  return folder;
}

// Shared by the folder and embedded routes: a parse failure keeps the parser's own error with the
// file path added, and a well-formed list whose root is not a dictionary becomes a FormatError, so
// info_ only ever receives a dictionary.
std::optional<Value> ParseInfoPlist(std::span<const uint8_t> bytes, const std::string& path, HVError* error) {
  HVError parseError;
  auto value = plist::Parse(bytes, &parseError);
  if (!value) {
    parseError.userInfo()[std::string(kHVFilePathErrorKey)] = path;
    HVSetError(error, parseError);
    return std::nullopt;
  }
  if (!value->isDictionary()) {
    HVSetError(error, FormatError(path, "information property list is not a dictionary"));
    return std::nullopt;
  }
  return value;
}

// Closes the descriptor on every early return of ReadEmbeddedInfoPlist.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Declared after the FileDescriptor there, so it is destroyed first and elf_end runs while the
// descriptor is still open.
struct ElfHandle {
  Elf* elf = nullptr;
  ~ElfHandle() {
    if (elf) elf_end(elf);
  }
};

// libelf needs elf_version before elf_begin; call_once makes the first caller on any thread do it,
// and later callers reuse the cached result.
bool ElfLibraryReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = elf_version(EV_CURRENT) != EV_NONE; });
  return ready;
}

}  // namespace

std::optional<Value> ReadEmbeddedInfoPlist(const std::string& executablePath, HVError* error) {
  // With O_NONBLOCK, opening a FIFO does not wait for a writer; the S_ISREG check below then
  // rejects it.
  FileDescriptor file{::open(executablePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) {
    HVSetError(error, HVError::Posix(errno, executablePath));
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    // If fstat itself failed, info stays zeroed and this reports EINVAL rather than fstat's errno;
    // a directory gives EISDIR.
    HVSetError(error, HVError::Posix(S_ISDIR(info.st_mode) ? EISDIR : EINVAL, executablePath));
    return std::nullopt;
  }
  if (!ElfLibraryReady()) {
    HVSetError(error, FormatError(executablePath, "libelf unavailable"));
    return std::nullopt;
  }
  // ELF_C_READ reads through the descriptor; a mapping would fault if the file shrank under us.
  ElfHandle handle{elf_begin(file.fd, ELF_C_READ, nullptr)};
  // Anything libelf cannot take as an ELF file counts as having no dictionary rather than as an
  // error.
  if (!handle.elf || elf_kind(handle.elf) != ELF_K_ELF) return Value(Dictionary{});  // a script, not ELF

  size_t namesIndex = 0;
  // The section-name table index turns each sh_name offset into a name; elf_getshdrstrndx returns
  // 0 on success.
  if (elf_getshdrstrndx(handle.elf, &namesIndex) != 0) {
    HVSetError(error, FormatError(executablePath, std::string("ELF section headers: ") + elf_errmsg(-1)));
    return std::nullopt;
  }
  Elf_Scn* section = nullptr;
  GElf_Shdr header {};
  bool found = false;
  while ((section = elf_nextscn(handle.elf, section)) != nullptr) {
    // An unreadable header is skipped rather than ending the scan; the first section with the
    // right name wins.
    if (!gelf_getshdr(section, &header)) continue;
    // elf_strptr gives null for an offset it cannot resolve, which counts as no match.
    const char* name = elf_strptr(handle.elf, namesIndex, header.sh_name);
    if (name && std::strcmp(name, kInfoPlistSection) == 0) {
      found = true;
      break;
    }
  }
  if (!found) return Value(Dictionary{});

  // NOBITS sections have no bytes in the file, and sizes over 1 MiB are refused. The last two
  // clauses check that offset plus size fits without forming the sum, which could wrap: with
  // st_size 1000 and offset 900, a size of 200 exceeds the remaining 100.
  if (header.sh_type == SHT_NOBITS || header.sh_size > kMaxInfoPlistSize ||
      header.sh_offset > static_cast<uint64_t>(info.st_size) ||
      header.sh_size > static_cast<uint64_t>(info.st_size) - header.sh_offset) {
    HVSetError(error, FormatError(executablePath, "the .info_plist section is empty, too large or outside the file"));
    return std::nullopt;
  }
  Elf_Data* data = elf_rawdata(section, nullptr);
  // elf_rawdata returns the bytes as stored; a d_size different from sh_size means the read came
  // back short.
  if (!data || (header.sh_size > 0 && (!data->d_buf || data->d_size != header.sh_size))) {
    HVSetError(error, FormatError(executablePath, std::string("the .info_plist section: ") + elf_errmsg(-1)));
    return std::nullopt;
  }
  // A zero-size section may have a null d_buf, so the span is then empty.
  std::span<const uint8_t> bytes(static_cast<const uint8_t*>(data->d_buf), data->d_buf ? data->d_size : 0);
  // The build ends the text with a NUL; padding may add more.
  while (!bytes.empty() && bytes.back() == 0) bytes = bytes.first(bytes.size() - 1);
  // A section of NULs only, like the test's "only-nul", is an empty dictionary, not a parse error.
  if (bytes.empty()) return Value(Dictionary{});
  return ParseInfoPlist(bytes, executablePath, error);
}

std::optional<Bundle> Bundle::FolderBundle(const std::string& folder, HVError* error) {
  Bundle bundle;
  bundle.bundlePath_ = Normalized(folder);
  bundle.resourcePath_ = bundle.bundlePath_ + "/Contents/Resources";
  const std::string infoPath = bundle.bundlePath_ + "/Contents/Info.plist";
  HVError readError;
  // Reads at most kMaxInfoPlistSize bytes; a larger file fails the read, which the tests see as
  // EFBIG.
  auto bytes = fs::ReadFile(infoPath, &readError, kMaxInfoPlistSize);
  if (bytes) {
    auto info = ParseInfoPlist(*bytes, infoPath, error);
    if (!info) return std::nullopt;
    bundle.info_ = std::move(*info);
  } else if (!readError.is(kHVPOSIXErrorDomain, ENOENT)) {
    HVSetError(error, readError);
    return std::nullopt;
  }
  const Value* executable = bundle.info_.find("CFBundleExecutable");
  // Only a non-empty name without a slash is used, so a value like "../../../bin/sh" cannot point
  // outside Contents/MacOS; otherwise executablePath_ stays empty.
  if (executable && executable->isString() && !executable->string()->empty() &&
      executable->string()->find('/') == std::string::npos) {
    bundle.executablePath_ = bundle.bundlePath_ + "/Contents/MacOS/" + *executable->string();
  }
  return bundle;
}

// executable supplies the paths and readFrom is the file the dictionary is read from;
// ForExecutable passes the same path for both.
std::optional<Bundle> Bundle::PlainExecutable(const std::string& executable, const std::string& readFrom,
                                              HVError* error) {
  auto info = ReadEmbeddedInfoPlist(readFrom, error);
  if (!info) return std::nullopt;
  Bundle bundle;
  bundle.info_ = std::move(*info);
  bundle.executablePath_ = Normalized(executable);
  // The executable's folder serves as both bundle and resource folder.
  bundle.bundlePath_ = ParentOf(bundle.executablePath_);
  bundle.resourcePath_ = bundle.bundlePath_;
  return bundle;
}

std::optional<Bundle> Bundle::ForExecutable(const std::string& executablePath, HVError* error) {
  const std::string executable = Normalized(executablePath);
  if (auto folder = EnclosingBundleFolder(executable)) {
    auto bundle = FolderBundle(*folder, error);
    // When the Info.plist names no usable executable, the path that led here fills in, so the
    // bundle still names a real file.
    if (bundle && bundle->executablePath_.empty()) bundle->executablePath_ = executable;
    return bundle;
  }
  return PlainExecutable(executable, executable, error);
}

std::optional<Bundle> Bundle::AtPath(const std::string& path, HVError* error) {
  struct stat info {};
  // stat follows symlinks, so a link is judged by what it points to.
  if (::stat(path.c_str(), &info) != 0) {
    HVSetError(error, HVError::Posix(errno, path));
    return std::nullopt;
  }
  if (S_ISDIR(info.st_mode)) return FolderBundle(path, error);
  if (S_ISREG(info.st_mode)) return ForExecutable(path, error);
  // Anything else, such as the character device /dev/null, is EINVAL.
  HVSetError(error, HVError::Posix(EINVAL, path));
  return std::nullopt;
}

std::string Bundle::bundleIdentifier() const {
  const Value* identifier = info_.find("CFBundleIdentifier");
  // A non-string identifier, such as 42, reads as empty, as the tests expect.
  return identifier ? identifier->stringValue() : std::string();
}

const Bundle& Bundle::Main() {
  // Built once on first use (thread-safe static initialisation) and never destroyed, so threads
  // still running at exit can keep reading it.
  static const Bundle* const main = [] {
    std::string executable;
    char buffer[4096];
    // readlink does not NUL-terminate, so only the returned length is copied; on failure
    // executable stays empty.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length > 0) executable.assign(buffer, static_cast<size_t>(length));
    // The running file may have been replaced (self-update): keep its original name.
    constexpr std::string_view kDeleted = " (deleted)";
    if (executable.ends_with(kDeleted)) executable.resize(executable.size() - kDeleted.size());

    std::optional<Bundle> bundle;
    if (auto folder = EnclosingBundleFolder(executable)) {
      // Main has no error channel; a failure only selects the fallback below.
      bundle = FolderBundle(*folder, nullptr);
      if (!bundle) {  // a damaged Info.plist: still the bundle's paths
        bundle = Bundle();
        bundle->bundlePath_ = Normalized(*folder);
        bundle->resourcePath_ = bundle->bundlePath_ + "/Contents/Resources";
      }
      if (bundle->executablePath_.empty()) bundle->executablePath_ = executable;
    }
    // A plain program, or a bundle folder without a usable information property list: the
    // dictionary embedded in the running image. /proc/self/exe is the image that runs, even if
    // the file at its path has been replaced since.
    if (!bundle || bundle->info_.size() == 0) {
      auto embedded = ReadEmbeddedInfoPlist("/proc/self/exe", nullptr);
      if (!bundle) {
        bundle = Bundle();
        bundle->executablePath_ = executable;
        bundle->bundlePath_ = ParentOf(executable);
        bundle->resourcePath_ = bundle->bundlePath_;
      }
      // If reading the image fails, info_ keeps the empty default or whatever the folder gave.
      if (embedded) bundle->info_ = std::move(*embedded);
    }
    return new Bundle(std::move(*bundle));
  }();
  return *main;
}

}  // namespace cv
