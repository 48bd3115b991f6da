/*
 * Parses the INI settings of the network component line by line into HvncSettings, tracking the
 * current section. The first bad line becomes a configuration error that names the file path. Only
 * known keys of [cloud] and [push] are read, and numbers must fall within fixed ranges. Afterwards
 * the endpoint must be an https URL and loses its trailing slashes, and ca_file is resolved
 * against the INI file's folder and must open. ReadHvncIni reads the file with kMaxIniBytes as its
 * limit and hands the text to ParseHvncIni.
 */
#include "cloudlink/hvnc_ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "cloudlink/cnp_error.h"
#include "platform/core/format.h"
#include "platform/fs/files.h"

namespace {

constexpr size_t kMaxIniBytes = 64 * 1024;

// Wraps the problem in the library's configuration error and records the path under the file-path
// key of userInfo.
HVError ConfigurationError(const std::string& path, const std::string& problem) {
  HVError error = HVError::WithDescription(std::string(CNPLibraryErrorDomain), kCNPLibraryErrorConfiguration,
                                           cv::Format("Invalid configuration file %@: %@", path, problem));
  error.userInfo()[std::string(kHVFilePathErrorKey)] = path;
  return error;
}

// An all-white-space line gives an empty view. For example, " a b \r" gives "a b".
std::string_view Trim(std::string_view text) {
  const char* space = " \t\r\n";
  size_t begin = text.find_first_not_of(space);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(space);
  return text.substr(begin, end - begin + 1);
}

// "value   ; comment": a ';' or '#' after white space starts a comment.
std::string_view StripComment(std::string_view value) {
  // Starting at index 1 keeps a leading ';' or '#' in the value, as well as one joined to text
  // such as "a;b". "5 ; x" becomes "5 ", which the caller trims.
  for (size_t i = 1; i < value.size(); ++i) {
    if ((value[i] == ';' || value[i] == '#') && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
      return value.substr(0, i);
    }
  }
  return value;
}

// from_chars rejects a sign, leading spaces and values beyond unsigned. The end check rejects
// trailing text such as "12ms", and `out` stays unchanged on any failure.
bool ParseBounded(std::string_view text, unsigned minimum, unsigned maximum, unsigned& out) {
  unsigned value = 0;
  auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (code != std::errc() || end != text.data() + text.size() || value < minimum || value > maximum) return false;
  out = value;
  return true;
}

// "a.ini" gives ".", "/b.ini" gives "/", and "/etc/x/b.ini" gives "/etc/x".
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::optional<HvncSettings> ParseHvncIni(std::string_view text, const std::string& path, HVError* error) {
  HvncSettings settings;
  std::string section;
  size_t lineNumber = 0;
  auto fail = [&](const std::string& problem) -> std::optional<HvncSettings> {
    HVSetError(error, ConfigurationError(path, problem));
    return std::nullopt;
  };

  while (!text.empty()) {
    size_t newline = text.find('\n');
    std::string_view line = Trim(text.substr(0, newline));
    // A last line without a newline is still handled; the loop ends once the text is used up.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    ++lineNumber;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return fail(cv::Format("line %zu: unterminated section name", lineNumber));
      // "[ cloud ]" becomes "cloud". A key that appears again, in the same or a repeated section,
      // replaces the earlier value.
      section = std::string(Trim(line.substr(1, line.size() - 2)));
      continue;
    }
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) return fail(cv::Format("line %zu: expected \"key = value\"", lineNumber));
    std::string key(Trim(line.substr(0, equals)));
    // The value is trimmed before and after stripping the comment, so "30 ; default" yields "30".
    std::string_view value = Trim(StripComment(Trim(line.substr(equals + 1))));
    auto number = [&](unsigned minimum, unsigned maximum, unsigned& out) {
      return ParseBounded(value, minimum, maximum, out);
    };

    if (section == "cloud" && key == "endpoint") {
      settings.endpoint = std::string(value);
    } else if (section == "cloud" && key == "ca_file") {
      // An empty ca_file clears any value set by an earlier line.
      settings.caFile = value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (section == "cloud" && key == "connect_timeout_ms") {
      if (!number(1, 600000, settings.connectTimeoutMs)) {
        return fail(cv::Format("line %zu: connect_timeout_ms must be 1..600000", lineNumber));
      }
    } else if (section == "push" && key == "poll_seconds") {
      if (!number(1, 3600, settings.pollSeconds)) return fail(cv::Format("line %zu: poll_seconds must be 1..3600", lineNumber));
    } else if (section == "push" && key == "max_backoff_seconds") {
      if (!number(1, 3600, settings.maxBackoffSeconds)) {
        return fail(cv::Format("line %zu: max_backoff_seconds must be 1..3600", lineNumber));
      }
    }
    // Unknown keys and sections are ignored, so newer files still load.
  }

  if (settings.endpoint.empty()) return fail("no endpoint in [cloud]");
  if (settings.endpoint.rfind("https://", 0) != 0 || settings.endpoint.size() <= 8) {
    return fail(cv::Format("endpoint \"%@\" is not an https URL", settings.endpoint));
  }
  while (settings.endpoint.back() == '/') settings.endpoint.pop_back();
  if (settings.caFile) {
    // A relative ca_file such as "ca.pem" in "/etc/x/h.ini" becomes "/etc/x/ca.pem".
    if ((*settings.caFile)[0] != '/') settings.caFile = FolderOf(path) + "/" + *settings.caFile;
    // The file is opened and closed only to report an unreadable path here, with the errno text.
    int fd = ::open(settings.caFile->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(cv::Format("ca_file %@ cannot be read: %s", *settings.caFile, std::strerror(errno)));
    ::close(fd);
  }
  return settings;
}

std::optional<HvncSettings> ReadHvncIni(const std::string& path, HVError* error) {
  HVError readError;
  auto text = cv::fs::ReadTextFile(path, &readError, kMaxIniBytes);
  if (!text) {
    // The read failure becomes a configuration error for this path and is attached as its
    // underlying error.
    HVError failure = ConfigurationError(path, readError.localizedDescription());
    failure.setUnderlyingError(readError);
    HVSetError(error, std::move(failure));
    return std::nullopt;
  }
  return ParseHvncIni(*text, path, error);
}
