/*
 * Implements per-domain user defaults backed by an XML property list in the root's preferences
 * folder. Reads go through lookupLocked, which first calls refreshLocked to reparse the file only
 * when its stat stamp changed, then checks pending changes, the stored file contents and the
 * registered defaults in that order. Setters only record entries in changes_; synchronizeLocked
 * later takes an exclusive flock on the folder, re-reads the file, applies those changes and
 * writes the result. The Locked helpers expect stateMutex_ to be held by their caller.
 */
#include "platform/defaults/defaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "platform/bundle/bundle.h"
#include "platform/core/root_path.h"
#include "platform/fs/files.h"
#include "platform/serialization/property_list.h"

namespace cv {

namespace {

constexpr std::string_view kPreferencesFolder = "/Library/Preferences";
// Preferences of the daemons are readable by everyone, as in the platform's folder.
constexpr mode_t kFileMode = 0644;

// Holds an exclusive flock on the preferences folder for the duration of a merge-and-write.
class FolderLock {
 public:
  // The folder is opened read-only only to get a descriptor to lock, so no lock file is ever
  // created. flock is retried when a signal interrupts it; any other failure lands in error_,
  // which the caller must check before relying on the lock.
  explicit FolderLock(const std::string& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = errno;
        return;
      }
    }
  }
  ~FolderLock() {
    // This also runs when open succeeded but flock failed.
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  int error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

// Texts read as numbers the way the platform's string readings do: leading space skipped, the
// leading number taken, the rest ignored.
std::string_view SkipSpace(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  return text;
}

int64_t LeadingInteger(const std::string& text) {
  // strtoll stops at the first non-digit, so " 17 apples" gives 17 and "YES" gives 0.
  return std::strtoll(std::string(SkipSpace(text)).c_str(), nullptr, 10);  // saturates on overflow
}

// After an optional sign and any leading zeros, the first character decides: "007" reaches '7' and
// is true, while "0" and "-0" run out of text and are false.
bool TextIsTrue(const std::string& text) {
  std::string_view rest = SkipSpace(text);
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  while (!rest.empty() && rest.front() == '0') rest.remove_prefix(1);
  if (rest.empty()) return false;
  const char first = rest.front();
  return first == 'Y' || first == 'y' || first == 'T' || first == 't' || (first >= '1' && first <= '9');
}

}  // namespace

Defaults::Defaults(std::string domain) : domain_(std::move(domain)) {}

Defaults::~Defaults() {
  std::lock_guard lock(stateMutex_);
  // The mutex is taken here because synchronizeLocked expects it held; a failure is dropped since
  // no caller can receive it.
  if (!changes_.empty()) synchronizeLocked(nullptr);
}

Defaults& Defaults::Standard() {
  // Built once on first use, which C++ makes thread-safe for a function-local static; without a
  // bundle identifier the domain is the text after the last '/' of the executable path, e.g.
  // "/opt/bin/tool" gives "tool".
  static Defaults* const standard = [] {
    const Bundle& main = Bundle::Main();
    std::string domain = main.bundleIdentifier();
    if (domain.empty()) {
      const std::string& executable = main.executablePath();
      domain = executable.substr(executable.find_last_of('/') + 1);
    }
    // The exit handler below reaches this instance again through Standard(), which by then returns
    // the same pointer.
    auto* defaults = new Defaults(std::move(domain));
    // Never destroyed (threads may still use it at exit); pending changes are written at exit.
    std::atexit([] { Standard().synchronize(); });
    return defaults;
  }();
  return *standard;
}

bool Defaults::validDomain() const {
  // These checks keep the domain from naming a path outside the preferences folder once it is
  // joined into "<domain>.plist".
  return !domain_.empty() && domain_ != "." && domain_ != ".." && domain_.find('/') == std::string::npos &&
         domain_.find('\0') == std::string::npos;
}

std::string Defaults::path() const { return RootPath(std::string(kPreferencesFolder) + "/" + domain_ + ".plist"); }

Defaults::FileStamp Defaults::StampOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  // The stamp joins device, inode, size and modification time in nanoseconds, e.g. 10 s and 5 ns
  // give 10000000005; a failed stat gives the default stamp with exists false.
  return FileStamp{true, info.st_dev, info.st_ino, info.st_size,
                   static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

bool Defaults::readFileLocked(Dictionary& contents, FileStamp& stamp, HVError* error) const {
  contents.clear();
  const std::string file = path();
  stamp = StampOf(file);
  // A missing file is a valid, empty domain, not an error.
  if (!stamp.exists) return true;
  HVError readError;
  auto value = plist::ReadFile(file, &readError);
  if (value && value->isDictionary()) {
    contents = std::move(*value->dictionary());
    return true;
  }
  // A damaged file holds nothing usable; the next write replaces it. Other failures to read
  // (permissions, I/O) must not be mistaken for an empty file that a write would then clobber.
  if (!value && readError.domain() == kHVPOSIXErrorDomain && !readError.is(kHVPOSIXErrorDomain, ENOENT)) {
    HVSetError(error, readError);
    return false;
  }
  // Reached for a damaged file or one whose root is not a dictionary: contents stays empty and the
  // read counts as a success.
  return true;
}

void Defaults::refreshLocked() const {
  if (!validDomain()) return;
  // The file is parsed again only when device, inode, size or time differs from the last
  // successful read.
  if (loaded_ && StampOf(path()) == storedStamp_) return;
  Dictionary contents;
  FileStamp stamp;
  // A failed read keeps the previous stored_ and loaded_, so the next lookup tries again.
  if (readFileLocked(contents, stamp, nullptr)) {
    stored_ = std::move(contents);
    storedStamp_ = stamp;
    loaded_ = true;
  }
}

const Value* Defaults::lookupLocked(std::string_view key) const {
  refreshLocked();
  // A pending change wins; a pending removal (nullopt) skips the file entirely and falls through
  // to the registered default.
  if (auto change = changes_.find(key); change != changes_.end()) {
    if (change->second) return &*change->second;
  } else if (auto stored = stored_.find(key); stored != stored_.end()) {
    return &stored->second;
  }
  // Removing a key from the domain lets its registered default show again.
  auto registered = registered_.find(key);
  return registered == registered_.end() ? nullptr : &registered->second;
}

void Defaults::registerDefaults(const Dictionary& defaults) {
  std::lock_guard lock(stateMutex_);
  for (const auto& [key, value] : defaults) registered_.insert_or_assign(key, value);
}

std::optional<Value> Defaults::objectForKey(std::string_view key) const {
  std::lock_guard lock(stateMutex_);
  const Value* value = lookupLocked(key);
  return value ? std::optional<Value>(*value) : std::nullopt;
}

int64_t Defaults::integerForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value) return 0;
  // Booleans count as numbers here, so true gives 1, and reals truncate through integerValue.
  if (value->isNumber()) return value->integerValue();
  if (value->isString()) return LeadingInteger(*value->string());
  return 0;
}

double Defaults::doubleForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value) return 0;
  if (value->isNumber()) return value->real().value_or(0);
  if (value->isString()) return std::strtod(std::string(SkipSpace(*value->string())).c_str(), nullptr);
  return 0;
}

bool Defaults::boolForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value) return false;
  if (value->isNumber()) return value->boolValue();
  if (value->isString()) return TextIsTrue(*value->string());
  return false;
}

std::optional<std::string> Defaults::stringForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value) return std::nullopt;
  if (value->isString()) return *value->string();
  // Numbers come back as their description, e.g. true as "1" and 2.75 as "2.75".
  if (value->isNumber()) return Describe(*value);
  return std::nullopt;
}

std::optional<Dictionary> Defaults::dictionaryForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value || !value->isDictionary()) return std::nullopt;
  // The optional is a local copy, so its dictionary can be moved out.
  return std::move(*value->dictionary());
}

std::optional<Array> Defaults::arrayForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value || !value->isArray()) return std::nullopt;
  return std::move(*value->array());
}

bool Defaults::setObject(const Value& value, std::string_view key, HVError* error) {
  // Null means removal and is always accepted.
  if (value.isNull()) {
    removeObject(key);
    return true;
  }
  // A value the file cannot hold would make every later synchronize fail.
  if (!plist::Serialize(value, plist::Format::XML, error)) return false;
  std::lock_guard lock(stateMutex_);
  changes_.insert_or_assign(std::string(key), value);
  return true;
}

void Defaults::removeObject(std::string_view key) {
  std::lock_guard lock(stateMutex_);
  changes_.insert_or_assign(std::string(key), std::nullopt);
}

bool Defaults::synchronize(HVError* error) {
  std::lock_guard lock(stateMutex_);
  return synchronizeLocked(error);
}

bool Defaults::synchronizeLocked(HVError* error) {
  if (!validDomain()) {
    HVSetError(error, HVError::WithDescription(std::string(kHVPOSIXErrorDomain), EINVAL,
                                               "Invalid user-defaults domain \"" + domain_ + "\""));
    return false;
  }
  // With nothing pending, clearing loaded_ makes refreshLocked re-read even when the stamp is
  // unchanged.
  if (changes_.empty()) {
    loaded_ = false;
    refreshLocked();
    return true;
  }
  const std::string folder = RootPath(kPreferencesFolder);
  // The folder has to exist before it can be opened and locked.
  if (!fs::CreateDirectories(folder, 0755, error)) return false;
  FolderLock folderLock(folder);
  if (folderLock.error()) {
    HVSetError(error, HVError::Posix(folderLock.error(), folder));
    return false;
  }
  Dictionary merged;
  FileStamp stamp;
  // Reading under the folder lock keeps other processes from writing between this read and the
  // write below; on failure changes_ stays as it was.
  if (!readFileLocked(merged, stamp, error)) return false;
  const Dictionary onDisk = merged;
  for (const auto& [key, change] : changes_) {
    if (change) {
      merged.insert_or_assign(key, *change);
    } else {
      merged.erase(key);
    }
  }
  // When the merge changes nothing, the file is not touched; it stays absent if the only pending
  // changes removed keys it never held.
  if (merged != onDisk && !plist::WriteFile(path(), Value(merged), error, plist::Format::XML, kFileMode)) {
    return false;  // the changes stay pending for the next attempt
  }
  stored_ = std::move(merged);
  // Stamping after the write lets the next refreshLocked skip reparsing the file just written.
  storedStamp_ = StampOf(path());
  loaded_ = true;
  // Clearing changes_ makes every key untouched again, so later outside edits to them win.
  changes_.clear();
  return true;
}

Dictionary Defaults::dictionaryRepresentation() const {
  std::lock_guard lock(stateMutex_);
  refreshLocked();
  Dictionary result = registered_;
  for (const auto& [key, value] : stored_) result.insert_or_assign(key, value);
  // A pending removal brings back the registered value if one exists, as lookupLocked does.
  for (const auto& [key, change] : changes_) {
    if (change) {
      result.insert_or_assign(key, *change);
    } else if (auto registered = registered_.find(key); registered != registered_.end()) {
      result.insert_or_assign(key, registered->second);
    } else {
      result.erase(key);
    }
  }
  return result;
}

}  // namespace cv
