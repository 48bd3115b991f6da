/*
 * String and path helpers in the hv namespace. Placeholder filling, version comparison and path
 * standardisation work on the text alone. md5 uses OpenSSL's EVP digest, and random strings draw
 * from arc4random_uniform. pathByResolvingSymlinksAndAliases first standardises the path, then
 * checks each component against the file system with stat and realpath.
 */
#include "foundation/string_utils.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <climits>
#include <vector>

namespace hv {

std::string stringWithTemplate(std::string_view templateText, const cv::Dictionary& placeholders) {
  std::string text(templateText);
  replacePlaceholders(text, placeholders);
  return text;
}

// Gives the same result as stringWithTemplate under another name.
std::string stringByReplacingPlaceholders(std::string_view text, const cv::Dictionary& placeholders) {
  return stringWithTemplate(text, placeholders);
}

// Makes one pass per dictionary entry over the current text. A value inserted by an earlier key is
// searched for later keys but never for its own key; for example, {a: "<[b]>", b: "B"} turns "[a]"
// into "<B>".
void replacePlaceholders(std::string& text, const cv::Dictionary& placeholders) {
  for (const auto& [key, value] : placeholders) {
    const std::string* replacement = value.string();
    if (!replacement) continue;
    const std::string placeholder = "[" + key + "]";
    std::string result;
    size_t from = 0;
    // Each search runs on the text as it was before this key's pass, never on result, so inserted
    // values are not scanned again for the same key.
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, from)) {
      result.append(text, from, at - from);
      result += *replacement;
      from = at + placeholder.size();
    }
    // from stays 0 only when nothing matched, because any match moves it past the placeholder; the
    // text is then kept as it is.
    if (from == 0) continue;
    result.append(text, from, std::string::npos);
    text = std::move(result);
  }
}

void appendNewline(std::string& text) { text += '\n'; }

cv::Data UTF8EncodedData(std::string_view text) { return cv::Data(text.begin(), text.end()); }

std::string md5(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // For MD5, length comes back as 16, which gives 32 hex digits.
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // The high nibble comes first, so byte 0xd4 gives "d4".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

std::string randomStringWithLength(size_t length) {
  std::string text;
  text.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    // Uniform over the alphabet; the plain modulo of the original skews towards the first letters.
    text += kRandomStringAlphabet[arc4random_uniform(static_cast<uint32_t>(kRandomStringAlphabet.size()))];
  }
  return text;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Compares two runs of decimal digits by value, without overflow for long runs.
int CompareDigitRuns(std::string_view a, std::string_view b) {
  // Strips leading zeros so that "02" and "2" compare equal. An all-zero run becomes empty, so
  // "000" equals "0".
  auto significant = [](std::string_view run) {
    size_t zeros = run.find_first_not_of('0');
    return zeros == std::string_view::npos ? std::string_view() : run.substr(zeros);
  };
  a = significant(a);
  b = significant(b);
  // Without leading zeros the longer run is the larger number, as with "100" against "99". Runs of
  // equal length compare digit by digit as text.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int order = a.compare(b);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

int versionCompare(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Two digit runs compare as whole numbers, so "10" beats "9" and "1.10" is greater than "1.9".
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      size_t endA = i, endB = j;
      while (endA < a.size() && IsDigit(a[endA])) ++endA;
      while (endB < b.size() && IsDigit(b[endB])) ++endB;
      int order = CompareDigitRuns(a.substr(i, endA - i), b.substr(j, endB - j));
      if (order != 0) return order;
      i = endA;
      j = endB;
      continue;
    }
    // Other characters compare by unsigned byte value, so the comparison is case-sensitive and "A"
    // sorts before "a".
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  // A string that runs out while everything so far was equal is the smaller, so "1.3" is less than
  // "1.3.0".
  bool endedA = i >= a.size(), endedB = j >= b.size();
  if (endedA && endedB) return 0;
  return endedA ? -1 : 1;
}

bool isSubPathOf(std::string_view path, std::string_view parent) {
  if (parent.empty() || path.size() < parent.size()) return false;
  if (path.substr(0, parent.size()) != parent) return false;
  // The next character must be a slash, so "/a/bc" is not under "/a/b". A parent given with a
  // trailing slash therefore matches only itself.
  return path.size() == parent.size() || path[parent.size()] == '/';
}

namespace {

// Tilde expansion and the textual clean-up of the platform's path standardisation: repeated and
// trailing slashes, "." components and, in absolute paths, ".." components.
std::vector<std::string> StandardizedComponents(std::string_view input, bool& absolute) {
  std::string path(input);
  // Only a leading "~" on its own or "~/" is expanded. "~user" stays as it is, and so does the
  // tilde when HOME is unset.
  if (!path.empty() && path[0] == '~' && (path.size() == 1 || path[1] == '/')) {
    const char* home = std::getenv("HOME");
    if (home) path = std::string(home) + path.substr(1);
  }
  absolute = !path.empty() && path[0] == '/';
  std::vector<std::string> components;
  size_t start = 0;
  // The <= lets a path ending in a slash, or an empty path, produce a final empty part, which is
  // then dropped.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") {
      // In an absolute path ".." drops the previous component and does nothing at the root. A
      // relative path keeps it, since there is nothing to drop it against.
      if (absolute) {
        if (!components.empty()) components.pop_back();
      } else {
        components.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      components.push_back(part);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return components;
}

}  // namespace

std::string pathByResolvingSymlinksAndAliases(std::string_view path) {
  bool absolute = false;
  std::vector<std::string> components = StandardizedComponents(path, absolute);
  std::string result = absolute ? "/" : "";
  for (const std::string& component : components) {
    std::string candidate = result.empty() ? component
                            : result.back() == '/' ? result + component
                                                   : result + "/" + component;
    struct stat info {};
    // At the first missing component the resolved prefix is returned, so link/missing/deeper gives
    // the real folder. For a relative path whose first component is missing, this is the empty
    // string.
    if (::stat(candidate.c_str(), &info) != 0) return result;  // the existing, resolved prefix
    char resolved[PATH_MAX];
    if (!::realpath(candidate.c_str(), resolved)) return result;
    // realpath returns an absolute path, so each later component is appended to the resolved base,
    // and the result is absolute even for relative input.
    result = resolved;
  }
  return result;
}

}  // namespace hv
