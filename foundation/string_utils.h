// String helpers every program shares: placeholder templates, version comparison, MD5 text, random
// strings and path tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/value.h"

namespace hv {

// Texts with "[key]" placeholders, filled from a dictionary of string values.
std::string stringWithTemplate(std::string_view templateText, const cv::Dictionary& placeholders);
std::string stringByReplacingPlaceholders(std::string_view text, const cv::Dictionary& placeholders);
// Replaces "[key]" with the value for every entry (in the dictionary's order) whose value is a
// string; a value that contains a later key's placeholder is replaced again by that key.
void replacePlaceholders(std::string& text, const cv::Dictionary& placeholders);
void appendNewline(std::string& text);

cv::Data UTF8EncodedData(std::string_view text);
// 32 lower-case hexadecimal digits of the MD5 of the text's UTF-8 bytes.
std::string md5(std::string_view text);

// The 62-character alphabet as stored (note "XZY").
inline constexpr std::string_view kRandomStringAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXZY0123456789";
std::string randomStringWithLength(size_t length);

// Digit runs compare by numeric value, everything else by character code; a string that ends first
// while equal so far is the smaller. Returns -1, 0 or 1.
int versionCompare(std::string_view version, std::string_view other);
inline bool versionGreaterThan(std::string_view a, std::string_view b) { return versionCompare(a, b) == 1; }
inline bool versionLessThan(std::string_view a, std::string_view b) { return versionCompare(a, b) == -1; }
inline bool versionEqualTo(std::string_view a, std::string_view b) { return versionCompare(a, b) == 0; }

// YES when `path` is `parent` itself or lies beneath it ("/a/b/c" in "/a/b", not "/a/bc").
bool isSubPathOf(std::string_view path, std::string_view parent);

// Resolves symbolic links component by component; stops at the first component that does not exist
// and returns the resolved prefix before it. (This platform has no alias files.)
std::string pathByResolvingSymlinksAndAliases(std::string_view path);

}  // namespace hv
