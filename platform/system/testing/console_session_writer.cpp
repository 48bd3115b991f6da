/*
 * Test helpers that edit the utmp file at UtmpPath the way login and logout do. UtmpRecord builds
 * a single record, UtmpBytes joins records, and WriteUtmpFile replaces the whole file.
 * LogInConsoleSession and LogOutConsoleSession go through UpdateRecord, which reads the file,
 * finds the first whole record that matches, and either rewrites it in place or appends a new one.
 * Records are raw utmpx structs, copied byte for byte.
 */
#include "platform/system/testing/console_session_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "platform/core/format.h"
#include "platform/fs/files.h"
#include "platform/system/console_sessions.h"

namespace cv::system::testing {

namespace {

// The field is zero-filled and then at most N bytes are copied, so a text of N bytes or more
// leaves the field without a terminating NUL.
template <size_t N>
void CopyField(char (&field)[N], std::string_view text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

template <size_t N>
bool FieldEquals(const char (&field)[N], std::string_view text) {
  // strnlen stops at N when the field has no NUL, and the text is cut to N bytes as CopyField cuts
  // it, so a line longer than the field still matches what was stored for it.
  return std::string_view(field, ::strnlen(field, N)) == text.substr(0, std::min(N, text.size()));
}

std::string UtmpFolder() {
  std::string path = UtmpPath();
  return path.substr(0, path.rfind('/'));
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool ReadAllAt(int fd, std::string& bytes) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  // The size reported by fstat decides how much is read; if the file shrinks in the meantime,
  // pread returns 0 and the string is cut to what arrived.
  bytes.resize(static_cast<size_t>(info.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t count = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    if (count == 0) break;
    done += static_cast<size_t>(count);
  }
  bytes.resize(done);
  return true;
}

bool WriteAllAt(int fd, const utmpx& record, off_t offset) {
  const char* data = reinterpret_cast<const char*>(&record);
  size_t done = 0;
  while (done < sizeof record) {
    ssize_t count = ::pwrite(fd, data + done, sizeof record - done, offset + static_cast<off_t>(done));
    if (count < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure so the loop cannot spin; errno may then be unset,
    // which is why the caller falls back to EIO.
    if (count <= 0) return false;
    done += static_cast<size_t>(count);
  }
  return true;
}

// Rewrites, in place, the first whole record that `matches`; with `appendWhenMissing` a record is
// added after the last whole one otherwise (a torn tail is overwritten, as pututxline does).
template <class Matches, class Update>
bool UpdateRecord(Matches matches, Update update, bool appendWhenMissing, bool* found, HVError* error) {
  const std::string path = UtmpPath();
  HVError folderError;
  // The folder is created and O_CREAT is used only when appending, so a logout on a missing file
  // fails with the error from open.
  if (appendWhenMissing && !fs::CreateDirectories(UtmpFolder(), 0755, &folderError)) {
    HVSetError(error, folderError);
    return false;
  }
  const int flags = O_RDWR | O_CLOEXEC | (appendWhenMissing ? O_CREAT : 0);
  Descriptor file(::open(path.c_str(), flags, 0644));
  if (file.get() < 0) {
    HVSetError(error, HVError::Posix(errno, path));
    return false;
  }
  std::string bytes;
  if (!ReadAllAt(file.get(), bytes)) {
    HVSetError(error, HVError::Posix(errno, path));
    return false;
  }
  // Trailing bytes short of a full record are ignored here and, when appending, overwritten: with
  // two and a half records, whole is 2 and the new record is written at offset 2 * sizeof(utmpx).
  const size_t whole = bytes.size() / sizeof(utmpx);
  std::optional<size_t> slot;
  utmpx record {};
  for (size_t index = 0; index < whole && !slot; ++index) {
    std::memcpy(&record, bytes.data() + index * sizeof(utmpx), sizeof record);
    if (matches(record)) slot = index;
  }
  *found = slot.has_value();
  if (!slot) {
    if (!appendWhenMissing) return true;
    slot = whole;
    // When nothing matched, the update starts from a zeroed record and not from the last record
    // examined.
    record = utmpx {};
  }
  update(record);
  if (!WriteAllAt(file.get(), record, static_cast<off_t>(*slot * sizeof(utmpx)))) {
    HVSetError(error, HVError::Posix(errno ? errno : EIO, path));
    return false;
  }
  return true;
}

}  // namespace

utmpx UtmpRecord(short type, std::string_view user, std::string_view line, pid_t pid, int64_t loginTime) {
  utmpx record {};
  record.ut_type = type;
  record.ut_pid = pid;
  CopyField(record.ut_user, user);
  CopyField(record.ut_line, line);
  // login(1) names the entry after the line's last characters.
  CopyField(record.ut_id, line.size() > sizeof record.ut_id ? line.substr(line.size() - sizeof record.ut_id) : line);
  record.ut_tv.tv_sec = static_cast<decltype(record.ut_tv.tv_sec)>(loginTime);
  return record;
}

std::string UtmpBytes(std::initializer_list<utmpx> records) {
  std::string bytes;
  for (const auto& record : records) bytes.append(reinterpret_cast<const char*>(&record), sizeof record);
  return bytes;
}

bool WriteUtmpFile(std::string_view bytes, HVError* error) {
  return fs::CreateDirectories(UtmpFolder(), 0755, error) && fs::WriteFileAtomically(UtmpPath(), bytes, 0644, error);
}

bool LogInConsoleSession(std::string_view user, std::string_view line, int64_t loginTime, pid_t pid, HVError* error) {
  if (user.empty() || !IsConsoleLine(line)) {
    HVSetError(error, HVError::WithDescription(std::string(kHVPOSIXErrorDomain), EINVAL,
                                               Format("Not a console login: user \"%@\" on line \"%@\"", user, line)));
    return false;
  }
  // A negative time means now and pid 0 means this process; console-session passes -1 and 0.
  const int64_t time = loginTime < 0 ? static_cast<int64_t>(::time(nullptr)) : loginTime;
  const pid_t process = pid == 0 ? ::getpid() : pid;
  bool found = false;
  // Matching is on the line alone, whatever the type, so a DEAD_PROCESS record left by a logout is
  // reused instead of a new one being added.
  return UpdateRecord([line](const utmpx& record) { return FieldEquals(record.ut_line, line); },
                      [&](utmpx& record) { record = UtmpRecord(USER_PROCESS, user, line, process, time); },
                      /*appendWhenMissing=*/true, &found, error);
}

bool LogOutConsoleSession(std::string_view line, HVError* error) {
  bool found = false;
  // Only a live USER_PROCESS record matches, so a second logout on the same line reaches ESRCH;
  // the record keeps its line, id and pid.
  bool written = UpdateRecord(
      [line](const utmpx& record) { return record.ut_type == USER_PROCESS && FieldEquals(record.ut_line, line); },
      [](utmpx& record) {
        record.ut_type = DEAD_PROCESS;
        std::memset(record.ut_user, 0, sizeof record.ut_user);
        std::memset(record.ut_host, 0, sizeof record.ut_host);
        record.ut_tv.tv_sec = static_cast<decltype(record.ut_tv.tv_sec)>(::time(nullptr));
        record.ut_tv.tv_usec = 0;
      },
      /*appendWhenMissing=*/false, &found, error);
  if (!written) return false;
  // UpdateRecord returns true without writing when nothing matched and appending is off, so the
  // missing session is reported here.
  if (!found) {
    HVSetError(error, HVError::WithDescription(std::string(kHVPOSIXErrorDomain), ESRCH,
                                               Format("Nobody is logged in on line \"%@\"", line)));
    return false;
  }
  return true;
}

}  // namespace cv::system::testing
