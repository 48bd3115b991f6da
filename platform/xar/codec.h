// The data encodings of archived files, as streaming decoders and encoders.
//
// Archives name an encoding by a MIME style: "application/octet-stream" (stored), "application/x-gzip"
// (a zlib stream, despite the name), "application/x-bzip2", "application/x-lzma" / "application/x-xz".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cv::xar {

enum class Encoding { None, Gzip, Bzip2, Xz };

inline constexpr std::string_view kEncodingNone = "application/octet-stream";
inline constexpr std::string_view kEncodingGzip = "application/x-gzip";
inline constexpr std::string_view kEncodingBzip2 = "application/x-bzip2";
inline constexpr std::string_view kEncodingXz = "application/x-xz";
inline constexpr std::string_view kEncodingLzma = "application/x-lzma";

// An empty style means stored data. nullopt for a style we cannot decode.
std::optional<Encoding> EncodingFromStyle(std::string_view style);
std::string_view StyleOf(Encoding encoding);

// Receives output chunks; returning false stops the stream.
using Sink = std::function<bool(std::span<const uint8_t>)>;

enum class CodecStatus { Ok, Corrupt, Stopped };

class Decoder {
 public:
  static std::unique_ptr<Decoder> Create(Encoding encoding);
  virtual ~Decoder() = default;
  virtual CodecStatus feed(std::span<const uint8_t> input, const Sink& sink) = 0;
  // Ends the stream; Corrupt when the input stopped before the encoded stream did.
  virtual CodecStatus finish(const Sink& sink) = 0;
  // What was wrong with corrupt input.
  const std::string& problem() const { return problem_; }

 protected:
  std::string problem_;
};

// Encoders for the writer: stored and zlib ("application/x-gzip").
class Encoder {
 public:
  static std::unique_ptr<Encoder> Create(Encoding encoding);
  virtual ~Encoder() = default;
  virtual CodecStatus feed(std::span<const uint8_t> input, const Sink& sink) = 0;
  virtual CodecStatus finish(const Sink& sink) = 0;
};

}  // namespace cv::xar
