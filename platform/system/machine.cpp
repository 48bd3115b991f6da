/*
 * Reads facts about the host from the live kernel and from system files, and turns them into the
 * forms that machine.h promises. Small files are read with a 64 KiB cap, usually through
 * ReadFirstLine, which keeps only the trimmed first line. PlatformUUID and SystemVersion pass raw
 * text to the pure mappings CanonicalUUID and OSVersionFrom, so those can be tested on fixed
 * texts. Each reader returns an empty or fallback result rather than an error when a file is
 * missing.
 */
#include "platform/system/machine.h"

#include <dirent.h>
#include <sys/random.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "platform/fs/files.h"

namespace cv::system {

namespace {

constexpr size_t kSmallFileLimit = 64 * 1024;

std::optional<std::string> ReadFirstLine(const std::string& path) {
  auto text = fs::ReadTextFile(path, nullptr, kSmallFileLimit);
  if (!text) return std::nullopt;
  // The length argument 2 makes the NUL byte one of the stop characters, so a value ends at either
  // a newline or a NUL. When neither occurs, find_first_of gives npos and the whole text is kept.
  std::string line = text->substr(0, text->find_first_of("\n\0", 0, 2));
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  size_t start = 0;
  while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start]))) ++start;
  return line.substr(start);
}

utsname Uname() {
  // Value-initialized, so if uname fails every field reads as an empty string instead of garbage.
  utsname names {};
  ::uname(&names);
  return names;
}

// Leading "a.b.c" numbers of a version text; parts not present are 0. False when it does not start
// with a number.
bool ParseNumbers(std::string_view text, int (&parts)[3]) {
  parts[0] = parts[1] = parts[2] = 0;
  const char* cursor = text.data();
  const char* end = text.data() + text.size();
  for (int index = 0; index < 3; ++index) {
    int value = 0;
    auto [next, ec] = std::from_chars(cursor, end, value);
    // This fails only at the first part. A later part that is not a number keeps what was already
    // read, so "6.7.arch1-1" gives 6, 7, then stops at 'a' and yields 6.7.0, while "rolling" or
    // "garbage" yield false.
    if (ec != std::errc() || value < 0) return index > 0;
    parts[index] = value;
    cursor = next;
    // Any character other than a dot ends the parse. For example, "12-rc" gives 12.0.0, and
    // "22.04" reads 04 as 4 for 22.4.0.
    if (cursor == end || *cursor != '.') return true;
    ++cursor;
  }
  return true;
}

std::optional<std::string> OSReleaseValue(std::string_view text, std::string_view key) {
  size_t position = 0;
  while (position < text.size()) {
    size_t lineEnd = text.find('\n', position);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    std::string_view line = text.substr(position, lineEnd - position);
    position = lineEnd + 1;
    // Requiring '=' right after the key means "VERSION_ID" does not match a line such as
    // "VERSION_ID_LIKE=..." or "VERSION=...". The first matching line wins.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      std::string_view value = line.substr(key.size() + 1);
      // Only one pair of matching outer quotes is removed, so "\"22.04\"" becomes 22.04.
      // Mismatched quotes are kept as they are, and nothing inside the quotes is unescaped.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> BootTime() {
  auto stat = fs::ReadTextFile("/proc/stat", nullptr, 1 << 20);
  if (!stat) return std::nullopt;
  std::string_view text(*stat);
  // "btime " is matched either at the very start or after a newline, so a longer key that merely
  // ends in "btime" is not taken.
  size_t position = text.starts_with("btime ") ? 0 : text.find("\nbtime ");
  if (position == std::string_view::npos) return std::nullopt;
  // The skip covers the newline (when matched mid-file) plus the six characters of "btime ".
  // from_chars then stops at the line's end.
  text.remove_prefix(position + (text[position] == '\n' ? 1 : 0) + 6);
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || seconds <= 0) return std::nullopt;
  return seconds;
}

// Hyphens are dropped wherever they appear, so their positions are not checked. Any other
// character that is not a hex digit rejects the whole text.
std::optional<std::string> CanonicalUUID(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    digits.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  if (digits.size() != 32 || digits.find_first_not_of('0') == std::string::npos) return std::nullopt;
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20);
}

std::optional<std::string> PlatformUUID() {
  HVError error;
  auto firmware = fs::ReadTextFile("/sys/class/dmi/id/product_uuid", &error, kSmallFileLimit);
  if (firmware) {
    // A firmware id that is readable but not a valid UUID falls through to /etc/machine-id.
    if (auto uuid = CanonicalUUID(firmware->substr(0, firmware->find('\n')))) return uuid;
  } else if (error.code() != ENOENT) {
    // The firmware has an id that only root may read. Answering with the machine-id here would give
    // unprivileged programs a different identity for the same machine; better no answer.
    return std::nullopt;
  }
  // A 32-digit machine-id such as "3d1219c7c4c5404aaa1f6d2a48adfda4" becomes
  // "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4".
  if (auto machineID = ReadFirstLine("/etc/machine-id")) return CanonicalUUID(*machineID);
  return std::nullopt;
}

std::string NewRandomUUID() {
  uint8_t bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    // getrandom may fill fewer bytes than asked, so the loop continues from the filled offset
    // until all 16 bytes are set.
    ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // getrandom cannot fail on a kernel that has it once the pool is ready; stay safe anyway.
      std::abort();
    }
    filled += static_cast<size_t>(got);
  }
  // After this step, printed character 14 is '4'. The next line forces byte 8's top bits to 10, so
  // character 19 is one of 8, 9, A or B.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // 32 hex digits plus 4 hyphens plus the terminating NUL.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

OSVersion OSVersionFrom(std::string_view osReleaseText, std::string_view kernelRelease) {
  OSVersion version;
  version.build = std::string(kernelRelease);
  int parts[3];
  auto versionID = OSReleaseValue(osReleaseText, "VERSION_ID");
  // The kernel release is tried only when VERSION_ID is missing or does not start with a number.
  // Example: "rolling" with kernel "6.7.arch1-1" gives 6.7.0. If both fail, the version stays
  // 0.0.0 and only build is set.
  if (!(versionID && ParseNumbers(*versionID, parts)) && !ParseNumbers(kernelRelease, parts)) return version;
  version.major = parts[0];
  version.minor = parts[1];
  version.bugfix = parts[2];
  return version;
}

OSVersion SystemVersion() {
  auto osRelease = fs::ReadTextFile("/etc/os-release", nullptr, kSmallFileLimit);
  if (!osRelease) osRelease = fs::ReadTextFile("/usr/lib/os-release", nullptr, kSmallFileLimit);
  utsname names = Uname();
  // Without either os-release file the text is empty, so the version comes from the kernel numbers
  // alone.
  return OSVersionFrom(osRelease.value_or(std::string()), names.release);
}

std::string HardwareModel() {
  // An empty first line counts as absent and moves on to the next source.
  if (auto product = ReadFirstLine("/sys/class/dmi/id/product_name"); product && !product->empty()) {
    return *product;
  }
  if (auto model = ReadFirstLine("/sys/firmware/devicetree/base/model"); model && !model->empty()) {
    return *model;
  }
  utsname names = Uname();
  return std::string(names.sysname) + "-" + names.machine;
}

std::string Machine() { return Uname().machine; }

std::vector<std::string> EthernetAddresses() {
  std::vector<std::string> names;
  if (DIR* folder = ::opendir("/sys/class/net")) {
    while (const dirent* entry = ::readdir(folder)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    ::closedir(folder);
  }
  // Sorting makes the result follow interface names instead of readdir order, which is
  // unspecified.
  std::sort(names.begin(), names.end());
  std::vector<std::string> addresses;
  for (const auto& name : names) {
    std::string base = "/sys/class/net/" + name;
    // An unreadable type file gives nullopt, which is not "1", so that interface is skipped.
    if (ReadFirstLine(base + "/type") != "1") continue;  // ARPHRD_ETHER
    auto address = ReadFirstLine(base + "/address");
    // 17 characters is six two-digit groups joined by five colons.
    if (!address || address->size() != 17) continue;
    if (address->find_first_not_of("0:") == std::string::npos) continue;
    addresses.push_back(*address);
  }
  return addresses;
}

}  // namespace cv::system
