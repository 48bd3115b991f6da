// Small text helpers of the local cloud: random identifiers and safe recording of untrusted bytes.
#pragma once

#include <string>
#include <string_view>

namespace cloudsim {

// `bytes` random bytes as lower-case hex.
std::string RandomHex(size_t bytes);
// A random (version 4) UUID in lower-case text form.
std::string RandomUUID();
// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD, so that any
// header, path or upload can be recorded in JSON.
std::string ValidUTF8(std::string_view text);
// Compares secrets without leaking where they differ through timing.
bool SecretsEqual(std::string_view a, std::string_view b);

}  // namespace cloudsim
