// User defaults of a daemon: one domain, stored as an XML property list at
// RootPath("/Library/Preferences/<domain>.plist"), with registered defaults kept in memory.
//
// Reading a key looks at this process's unsynchronised changes, then the file, then the
// registered defaults. The file is re-read whenever it has changed on disk, so keys another
// process wrote are seen without a synchronize().
//
// synchronize() merges per key, under an exclusive lock on the preferences folder that every
// Defaults instance in every process takes: it re-reads the file, applies this process's changes
// made since its last synchronize (values set, keys removed) on top, and replaces the file
// atomically. Keys this process did not touch keep what the file holds now, including another
// process's removals; keys it did touch get its value (the last writer of a key wins).
//
// All members are safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/value.h"

namespace cv {

class Defaults {
 public:
  // A domain is a reverse-DNS name; one containing "/" or NUL, or "." or "..", is kept in memory
  // only and fails to synchronize.
  explicit Defaults(std::string domain);
  // Writes pending changes (errors are ignored; call synchronize() to see them).
  ~Defaults();
  Defaults(const Defaults&) = delete;
  Defaults& operator=(const Defaults&) = delete;

  // The domain of the main bundle's identifier (the executable's name when it has none). Lives
  // for the whole process and writes its pending changes at exit.
  static Defaults& Standard();

  const std::string& domain() const { return domain_; }
  std::string path() const;

  // Fallback values, in memory only; a later registration of a key replaces the earlier one.
  void registerDefaults(const Dictionary& defaults);

  std::optional<Value> objectForKey(std::string_view key) const;
  // Numbers, and texts that start with a number, as the platform reads them; 0 otherwise.
  int64_t integerForKey(std::string_view key) const;
  double doubleForKey(std::string_view key) const;
  // Numbers by value; texts starting with Y, y, T, t or a digit 1-9 are true.
  bool boolForKey(std::string_view key) const;
  // Texts, and numbers in their textual form.
  std::optional<std::string> stringForKey(std::string_view key) const;
  std::optional<Dictionary> dictionaryForKey(std::string_view key) const;
  std::optional<Array> arrayForKey(std::string_view key) const;

  // Sets a value (a null value removes the key). Values a property list cannot hold are refused.
  bool setObject(const Value& value, std::string_view key, HVError* error = nullptr);
  void setInteger(int64_t value, std::string_view key) { setObject(Value(value), key); }
  void setDouble(double value, std::string_view key) { setObject(Value(value), key); }
  void setBool(bool value, std::string_view key) { setObject(Value(value), key); }
  void removeObject(std::string_view key);

  // Merges with the file and writes it when this process has changes; otherwise re-reads it.
  bool synchronize(HVError* error = nullptr);

  // Registered defaults overlaid with the stored values and pending changes.
  Dictionary dictionaryRepresentation() const;

 private:
  struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified = 0;  // nanoseconds
    bool operator==(const FileStamp&) const = default;
  };

  bool validDomain() const;
  static FileStamp StampOf(const std::string& path);
  // Re-reads the file when it changed since it was last read. Needs stateMutex_.
  void refreshLocked() const;
  bool readFileLocked(Dictionary& contents, FileStamp& stamp, HVError* error) const;
  const Value* lookupLocked(std::string_view key) const;
  bool synchronizeLocked(HVError* error);

  const std::string domain_;

  mutable std::mutex stateMutex_;  // guards every member below
  Dictionary registered_;
  mutable Dictionary stored_;                                      // the file as last read
  mutable FileStamp storedStamp_;                                  // and which file that was
  mutable bool loaded_ = false;
  std::map<std::string, std::optional<Value>, std::less<>> changes_;  // nullopt: removed
};

}  // namespace cv
