// Streaming message digests by the names archives use for them ("sha1", "md5", "sha256", "sha512").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/value.h"

namespace cv::xar {

class Digest {
 public:
  // nullopt for a name outside md5, sha1, sha224, sha256, sha384, sha512 (case is ignored).
  static std::optional<Digest> Create(std::string_view style);
  // One-shot digest of bytes.
  static std::optional<cv::Data> Of(std::string_view style, std::span<const uint8_t> bytes);
  // Digest size in bytes for a style name; 0 when unknown.
  static size_t SizeOf(std::string_view style);

  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  ~Digest();

  void update(std::span<const uint8_t> bytes);
  // The digest; the object is spent afterwards.
  cv::Data finish();
  size_t size() const;
  // The canonical lower-case name ("sha1").
  const std::string& style() const { return style_; }

 private:
  struct State;
  Digest(std::unique_ptr<State> state, std::string style);
  std::unique_ptr<State> state_;
  std::string style_;
};

std::string HexString(std::span<const uint8_t> bytes);
// Parses hexadecimal text (either case); nullopt for odd lengths or other characters.
std::optional<cv::Data> ParseHex(std::string_view text);

}  // namespace cv::xar
