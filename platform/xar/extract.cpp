/*
 * Extracts an archive through one Extraction object per call, whose run goes through plan, an
 * optional verify pass, write, finishFolders and, on failure, rollBack. Every filesystem call is
 * made relative to root_, a descriptor of the destination, and intermediate folders are opened
 * with O_NOFOLLOW. plan fills entries_ in archive order and byKey_ (normalized key to index).
 * write and openFolder log what they create in created_ for rollBack. They also note folders the
 * archive only implies (implied_) and folders that were already there (existing_), so that
 * finishFolders sets attributes only on what the extraction made. IsSafeLinkTarget holds the rule
 * for symbolic-link targets.
 */
#include "platform/xar/extract.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "platform/core/format.h"
#include "platform/fs/files.h"
#include "platform/xar/format.h"

namespace cv::xar {

namespace {

// Joins the first count components with '/': {"a","b","c"} with count 2 gives "a/b", and count 0
// gives "". Used both for keys and for the prefixes of ancestor folders.
std::string Join(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

enum class Kind { Folder, Regular, Symlink };

// file points into archive_.files(). key is the join of PathComponents, so two spellings that
// reduce to the same components, such as "d/x" and "d/./x", get one key and collide in byKey_.
struct Entry {
  const File* file = nullptr;
  std::vector<std::string> parts;
  std::string key;
  Kind kind = Kind::Folder;
  std::string linkTarget;
};

// Move-only owner of a descriptor, where -1 means empty; assigning a new one closes the old one.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    // The self-move guard stops reset() from closing the descriptor that is about to be taken
    // over.
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};


class Extraction {
 public:
  Extraction(const Archive& archive, const std::string& destination, const ExtractOptions& options)
      : archive_(archive), destination_(destination), options_(options) {
    // When the caller does not choose, owners are restored only when running as root (effective
    // uid 0).
    restoreOwners_ = options.restoreOwners.value_or(::geteuid() == 0);
  }

  bool run(HVError* error) {
    // Nothing is created until plan and verify have passed, so a refused or corrupt archive leaves
    // the filesystem untouched.
    if (!plan(error) || (options_.verifyBeforeWriting && !verify(error))) return false;
    struct stat info {};
    // lstat is done before CreateDirectories, so createdDestination_ tells whether a failure
    // should also remove the destination folder.
    createdDestination_ = ::lstat(destination_.c_str(), &info) != 0;
    HVError created;
    if (!cv::fs::CreateDirectories(destination_, options_.folderMode, &created)) {
      return fail(error, static_cast<int>(created.code()),
                  cv::Format("Cannot create the destination %@: %@", destination_, created.localizedDescription()), "");
    }
    // Every later openat, mkdirat and symlinkat starts from this descriptor, never from the path
    // string.
    root_ = FileDescriptor(::open(destination_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_.get() < 0) {
      bool failed = failErrno(error, "Cannot open the destination", destination_, "");
      if (createdDestination_) ::rmdir(destination_.c_str());
      return failed;
    }
    if (write(error) && finishFolders(error)) return true;
    // rollBack walks from root_, so it runs before root_ is closed.
    rollBack();
    root_.reset();
    if (createdDestination_) ::rmdir(destination_.c_str());
    return false;
  }

 private:
  bool fail(HVError* error, int code, std::string message, const std::string& path) {
    // The error carries path as the file concerned. It always returns false, so callers can write
    // return fail(...).
    HVSetError(error, archive_.makeError(code, std::move(message), path));
    return false;
  }
  // "<what> <subject>: <system message>" for the errno of the call that just failed.
  bool failErrno(HVError* error, const char* what, const std::string& subject, const std::string& path) {
    // errno is saved first, because Format and strerror may change it.
    int code = errno;
    return fail(error, code, cv::Format("%s %@: %s", what, subject, std::strerror(code)), path);
  }

  // Step 1: decide what to create, refusing anything unsafe.
  bool plan(HVError* error) {
    const auto& files = archive_.files();
    // The entry count is checked before any per-entry work.
    if (files.size() > options_.maxEntries) {
      return fail(error, EFBIG, cv::Format("The archive has more than %zu entries", options_.maxEntries), "");
    }
    for (const File& file : files) {
      const std::string& path = file.path();
      if (path.empty()) return fail(error, EINVAL, "File is missing its path", "");
      if (!IsSanePath(path)) return fail(error, EPERM, cv::Format("Unsafe path %@", path), path);
      Entry entry;
      entry.file = &file;
      entry.parts = PathComponents(path);
      // A path that passes IsSanePath but reduces to no components is refused as well.
      if (entry.parts.empty()) return fail(error, EPERM, cv::Format("Unsafe path %@", path), path);
      entry.key = Join(entry.parts, entry.parts.size());
      switch (file.type()) {
        case FileType::File: entry.kind = Kind::Regular; break;
        case FileType::Directory: entry.kind = Kind::Folder; break;
        case FileType::Symlink: entry.kind = Kind::Symlink; break;
        case FileType::Hardlink:
          // Only the hard-link entry that carries the data is kept, and it is written as a regular
          // file; any other hard link refuses the whole archive.
          if (!file.isHardlinkOriginal()) {
            return fail(error, EPERM, cv::Format("Hard link %@ is not extracted", path), path);
          }
          entry.kind = Kind::Regular;
          break;
        case FileType::CharacterDevice:
        case FileType::BlockDevice:
          return fail(error, EPERM, cv::Format("Device file %@ is not extracted", path), path);
        case FileType::Fifo:
        case FileType::Socket:
          return fail(error, EPERM, cv::Format("FIFO or socket %@ is not extracted", path), path);
        case FileType::Unknown:
          return fail(error, EPERM, cv::Format("%@ has an unknown type", path), path);
      }
      if (entry.kind == Kind::Symlink) {
        entry.linkTarget = file.linkTarget().value_or("");
        // The target is judged against the link's normalized key, so its folder depth counts the
        // link's own position.
        if (!IsSafeLinkTarget(entry.key, entry.linkTarget)) {
          return fail(error, EPERM,
                      cv::Format("Symbolic link %@ points outside the destination (%@)", path, entry.linkTarget), path);
        }
      }
      // emplace fails when the key is already present, and the error names the later entry.
      if (!byKey_.emplace(entry.key, entries_.size()).second) {
        return fail(error, EEXIST, cv::Format("Duplicate path %@", path), path);
      }
      entries_.push_back(std::move(entry));
    }
    // Every folder above an entry must be a folder of the archive, or one it implies.
    for (const Entry& entry : entries_) {
      // This pass runs only after every entry is known, so a link listed after the files beneath
      // it is still caught. Example: "later/x" then "later" as a link; the prefix "later" at depth
      // 1 is a Symlink, so "later/x" gets EPERM. Prefixes absent from byKey_ are implied folders
      // and pass.
      for (size_t depth = 1; depth < entry.parts.size(); ++depth) {
        auto found = byKey_.find(Join(entry.parts, depth));
        if (found == byKey_.end()) continue;
        const Entry& above = entries_[found->second];
        if (above.kind == Kind::Symlink) {
          return fail(error, EPERM,
                      cv::Format("%@ lies beneath the symbolic link %@", entry.file->path(), above.file->path()),
                      entry.file->path());
        }
        if (above.kind == Kind::Regular) {
          return fail(error, ENOTDIR, cv::Format("%@ lies beneath the file %@", entry.file->path(), above.file->path()),
                      entry.file->path());
        }
      }
    }
    return true;
  }

  // Step 2: every checksum and size, before anything is written.
  bool verify(HVError* error) {
    uint64_t total = 0;
    for (const Entry& entry : entries_) {
      if (entry.kind != Kind::Regular) continue;
      ReadOptions read;
      // Each file may use only what earlier files left of the budget. With a bound of 1000 and two
      // files of 600 bytes, the second gets maxSize 400.
      read.maxSize = options_.maxTotalSize - total;
      uint64_t size = 0;
      // The sink only counts bytes, so each file is decoded and checked by readFile without
      // anything being written.
      bool ok = archive_.readFile(
          *entry.file,
          [&size](std::span<const uint8_t> chunk) {
            size += chunk.size();
            return true;
          },
          error, read);
      if (!ok) return false;
      total += size;
    }
    return true;
  }

  // Opens the folder holding parts[0..count), creating missing folders (recorded for roll-back).
  FileDescriptor openFolder(const std::vector<std::string>& parts, size_t count, HVError* error,
                            const std::string& path) {
    // The walk starts from a duplicate of root_, so moving current along never closes root_.
    FileDescriptor current(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    for (size_t i = 0; i < count && current.get() >= 0; ++i) {
      // O_NOFOLLOW with O_DIRECTORY makes a link or non-folder already in the destination fail
      // (ELOOP or ENOTDIR) instead of being entered.
      int fd = ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        // A missing folder is made with mode 0700 until finishFolders. It is logged for rollBack,
        // and also in implied_ when the archive does not list it.
        if (::mkdirat(current.get(), parts[i].c_str(), 0700) != 0) {
          failErrno(error, "Cannot create the folder for", path, path);
          return FileDescriptor();
        }
        std::string key = Join(parts, i + 1);
        created_.push_back({key, true});
        createdKeys_.insert(key);
        if (!byKey_.count(key)) implied_.push_back(key);
        // Reopened with the same flags after creation, so what is entered is what mkdirat just
        // made.
        fd = ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) {
        // ELOOP or ENOTDIR: something in the destination is not a plain folder.
        failErrno(error, "Cannot enter the folder of", path, path);
        return FileDescriptor();
      }
      current = FileDescriptor(fd);
    }
    return current;
  }

  bool write(HVError* error) {
    // One running total across all files is handed to writeFile, which applies the same
    // remaining-budget bound as verify.
    uint64_t total = 0;
    for (const Entry& entry : entries_) {
      const std::string& path = entry.file->path();
      // A top-level entry has one component, so count is 0 and parent is a duplicate of root_.
      FileDescriptor parent = openFolder(entry.parts, entry.parts.size() - 1, error, path);
      if (parent.get() < 0) return false;
      const char* name = entry.parts.back().c_str();
      switch (entry.kind) {
        case Kind::Folder: {
          // New folders stay at 0700 while they are filled; their own mode comes in finishFolders.
          if (::mkdirat(parent.get(), name, 0700) == 0) {
            created_.push_back({entry.key, true});
            createdKeys_.insert(entry.key);
            break;
          }
          int code = errno;
          struct stat info {};
          // EEXIST is accepted only when the existing item is a real folder, checked without
          // following links; a file or a link in its place fails.
          if (code != EEXIST || ::fstatat(parent.get(), name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
              !S_ISDIR(info.st_mode)) {
            return fail(error, code == EEXIST ? EEXIST : code,
                        cv::Format("Cannot create folder %@: %s", path, std::strerror(code)), path);
          }
          // A folder that was there before is used as it is; its mode and owner are left alone.
          if (!createdKeys_.count(entry.key)) existing_.insert(entry.key);
          break;
        }
        case Kind::Regular:
          if (!writeFile(entry, parent.get(), total, error)) return false;
          break;
        case Kind::Symlink:
          // symlinkat fails when the name exists, so nothing is replaced. Links get an owner but
          // no mode.
          if (::symlinkat(entry.linkTarget.c_str(), parent.get(), name) != 0) {
            return failErrno(error, "Cannot create the symbolic link", path, path);
          }
          created_.push_back({entry.key, false});
          if (restoreOwners_) {
            auto [uid, gid] = owners(*entry.file);
            // AT_SYMLINK_NOFOLLOW changes the owner of the link itself, not of its target.
            if (::fchownat(parent.get(), name, uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
              return failErrno(error, "Cannot set the owner of", path, path);
            }
          }
          break;
      }
    }
    return true;
  }

  bool writeFile(const Entry& entry, int parent, uint64_t& total, HVError* error) {
    const std::string& path = entry.file->path();
    // O_CREAT|O_EXCL refuses any existing name, even a dangling link. The file stays at 0600 until
    // applyAttributes.
    FileDescriptor out(::openat(parent, entry.parts.back().c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) {
      return failErrno(error, "Cannot create", path, path);
    }
    // Logged right after creation, so a failure while filling it still removes the partial file.
    created_.push_back({entry.key, false});
    int writeErrno = 0;
    ReadOptions read;
    read.maxSize = options_.maxTotalSize - total;
    bool ok = archive_.readFile(
        *entry.file,
        [&](std::span<const uint8_t> chunk) {
          // A failed write stops readFile by returning false, and its errno is reported ahead of
          // readFile's own result.
          if (!fs::WriteAll(out.get(), chunk)) {
            writeErrno = errno;
            return false;
          }
          total += chunk.size();
          return true;
        },
        error, read);
    if (writeErrno) return fail(error, writeErrno, cv::Format("Cannot write %@: %s", path, std::strerror(writeErrno)), path);
    if (!ok) return false;
    // 0644 applies when the archive gives no mode.
    if (!applyAttributes(*entry.file, out.get(), 0644, error)) return false;
    return true;
  }

  std::pair<uid_t, gid_t> owners(const File& file) {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    // A name known here wins. If it is unknown, uid stays -1 and the numeric id is used. If
    // neither is present, -1 reaches chown, which leaves that id unchanged.
    if (auto user = file.user(); user && !user->empty()) uid = Cached(userIDs_, *user, LookUpUser);
    if (uid == static_cast<uid_t>(-1) && file.uid()) uid = *file.uid();
    if (auto group = file.group(); group && !group->empty()) gid = Cached(groupIDs_, *group, LookUpGroup);
    if (gid == static_cast<gid_t>(-1) && file.gid()) gid = *file.gid();
    return {uid, gid};
  }

  // Names repeat on every entry and a lookup that misses can cost dozens of system calls (each
  // source of the name service is tried), so each name is looked up once per extraction.
  static uint32_t LookUpUser(const std::string& name) {
    // Any failure, including a buffer that is too small, counts as unknown and gives -1.
    char buffer[4096];
    struct passwd entry {};
    struct passwd* found = nullptr;
    bool ok = ::getpwnam_r(name.c_str(), &entry, buffer, sizeof buffer, &found) == 0 && found;
    return ok ? found->pw_uid : static_cast<uint32_t>(-1);
  }
  static uint32_t LookUpGroup(const std::string& name) {
    char buffer[4096];
    struct group entry {};
    struct group* found = nullptr;
    bool ok = ::getgrnam_r(name.c_str(), &entry, buffer, sizeof buffer, &found) == 0 && found;
    return ok ? found->gr_gid : static_cast<uint32_t>(-1);
  }
  static uint32_t Cached(std::map<std::string, uint32_t, std::less<>>& cache, const std::string& name,
                         uint32_t (*find)(const std::string&)) {
    auto cached = cache.find(name);
    // Misses are cached too (stored as -1), so an unknown name is looked up only once.
    if (cached == cache.end()) cached = cache.emplace(name, find(name)).first;
    return cached->second;
  }

  // Owner first: changing the owner clears set-id bits, which the mode then restores.
  bool applyAttributes(const File& file, int fd, mode_t fallbackMode, HVError* error) {
    const std::string& path = file.path();
    if (restoreOwners_) {
      auto [uid, gid] = owners(file);
      if (::fchown(fd, uid, gid) != 0) {
        return failErrno(error, "Cannot set the owner of", path, path);
      }
    }
    // Only permission, set-id and sticky bits are kept: 0100755 gives 0755.
    mode_t mode = file.mode() ? static_cast<mode_t>(*file.mode() & 07777) : fallbackMode;
    if (::fchmod(fd, mode) != 0) {
      return failErrno(error, "Cannot set the mode of", path, path);
    }
    if (auto modified = file.modificationTime()) {
      // times[0] is the access time and is left alone (UTIME_OMIT); times[1] sets the modification
      // time to whole seconds.
      struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(modified->secondsSince1970), 0}};
      ::futimens(fd, times);
    }
    return true;
  }

  // Folder modes go last and deepest first, so a read-only folder is still filled.
  bool finishFolders(HVError* error) {
    // Walks entries_ backwards, so a folder listed after its parent gets its mode first, and a
    // parent made read-only does not block it. Folders that existed before are skipped.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->kind != Kind::Folder || existing_.count(it->key)) continue;
      FileDescriptor folder = openFolder(it->parts, it->parts.size(), error, it->file->path());
      if (folder.get() < 0) return false;
      if (!applyAttributes(*it->file, folder.get(), 0755, error)) return false;
    }
    // Implied folders have no archive attributes, so they get options_.folderMode.
    for (const std::string& key : implied_) {
      auto parts = PathComponents(key);
      FileDescriptor folder = openFolder(parts, parts.size(), error, key);
      if (folder.get() < 0) return false;
      ::fchmod(folder.get(), options_.folderMode);
    }
    return true;
  }

  // Removes what this extraction created, newest first. Folders are opened up first so that a
  // read-only one can be emptied.
  void rollBack() {
    // First pass: every created folder goes back to 0700, so folders that finishFolders made
    // read-only can be emptied.
    for (const auto& item : created_) {
      if (!item.folder) continue;
      auto parts = PathComponents(item.key);
      FileDescriptor parent = walk(parts, parts.size() - 1);
      if (parent.get() >= 0) ::fchmodat(parent.get(), parts.back().c_str(), 0700, 0);
    }
    // Newest first: created_ logs a parent before its contents, so children go before their
    // folders. Failures are ignored, and a folder holding anything not made here stays because
    // AT_REMOVEDIR refuses a non-empty folder.
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
      auto parts = PathComponents(it->key);
      FileDescriptor parent = walk(parts, parts.size() - 1);
      if (parent.get() < 0) continue;
      ::unlinkat(parent.get(), parts.back().c_str(), it->folder ? AT_REMOVEDIR : 0);
    }
  }

  // Opens an existing folder below the destination without following links.
  FileDescriptor walk(const std::vector<std::string>& parts, size_t count) {
    // Like openFolder but never creates: a missing component or a link gives -1.
    FileDescriptor current(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    for (size_t i = 0; i < count && current.get() >= 0; ++i) {
      current = FileDescriptor(
          ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return current;
  }

  struct Created {
    std::string key;
    // Chooses AT_REMOVEDIR in rollBack and marks the items the first pass reopens.
    bool folder;
  };

  const Archive& archive_;
  std::string destination_;
  ExtractOptions options_;
  bool restoreOwners_ = false;
  std::vector<Entry> entries_;
  std::map<std::string, size_t, std::less<>> byKey_;
  std::vector<Created> created_;
  std::vector<std::string> implied_;
  // Folders that were present before extraction; they keep their mode and owner.
  std::set<std::string> existing_;
  // Keys of folders this run made, so a later folder entry for the same key is not mistaken for a
  // pre-existing one.
  std::set<std::string> createdKeys_;
  std::map<std::string, uint32_t, std::less<>> userIDs_;   // by name; -1: unknown here
  std::map<std::string, uint32_t, std::less<>> groupIDs_;
  bool createdDestination_ = false;
  FileDescriptor root_;
};

}  // namespace

bool IsSafeLinkTarget(std::string_view linkPath, std::string_view target) {
  // Empty, absolute or NUL-containing targets are refused outright.
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos) return false;
  size_t depth = PathComponents(linkPath).size();
  if (depth == 0) return false;
  // The link's own name does not count: "a/b/link" has depth 3, so at most 2 leading ".." are
  // allowed.
  size_t folderDepth = depth - 1;
  size_t ups = 0;
  bool descended = false;
  while (!target.empty()) {
    auto slash = target.find('/');
    std::string_view part = target.substr(0, slash);
    target = slash == std::string_view::npos ? std::string_view{} : target.substr(slash + 1);
    // Empty parts from "//" and "." change nothing: "../../x/./y" from "a/b/link" uses two ups and
    // passes.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // After a named component, ".." may step back through a link of the archive to anywhere.
      if (descended) return false;
      // "b/../c" fails at its "..", which comes after a named part; "../../../x" from "a/b/link"
      // fails when the third up exceeds 2.
      if (++ups > folderDepth) return false;
    } else {
      descended = true;
    }
  }
  return true;
}

bool Extract(const Archive& archive, const std::string& destination, HVError* error, const ExtractOptions& options) {
  // A fresh Extraction per call, since its state is never cleared between runs.
  Extraction extraction(archive, destination, options);
  return extraction.run(error);
}

}  // namespace cv::xar
