/*
 * Implements the stored, zlib/gzip, bzip2 and xz/lzma codecs that Decoder::Create and
 * Encoder::Create hand out. Each codec is driven by any number of feed calls and then one finish,
 * and writes output to the sink through a fixed 64 KiB buffer, so memory does not grow with the
 * data. A sink that returns false yields Stopped; a library failure yields Corrupt with a message
 * kept in problem_. Decoders remember reaching the end of the stream and treat any later input as
 * trailing data. Their finish drains pending output and reports truncation if the end never came.
 * Encoding style names map to the enum case-insensitively.
 */
#include "platform/xar/codec.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace cv::xar {

namespace {

// The output buffer size of the compressing codecs, and so the largest span they pass to a sink.
// The stored codec passes its input spans through unchanged.
constexpr size_t kChunk = 64 * 1024;
// The xz decoder refuses streams that would need more memory than this (a dictionary bomb).
constexpr uint64_t kXzMemoryLimit = 256ull << 20;

// ASCII case-insensitive compare; the cast to unsigned char keeps std::tolower defined for bytes
// above 127.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Passes each non-empty input span straight to the sink with no buffering, so finish has nothing
// left to drain. Empty input is skipped, so the sink never sees an empty span.
class StoredCodec final : public Decoder {
 public:
  CodecStatus feed(std::span<const uint8_t> input, const Sink& sink) override {
    if (input.empty()) return CodecStatus::Ok;
    return sink(input) ? CodecStatus::Ok : CodecStatus::Stopped;
  }
  CodecStatus finish(const Sink&) override { return CodecStatus::Ok; }
};

class StoredEncoder final : public Encoder {
 public:
  CodecStatus feed(std::span<const uint8_t> input, const Sink& sink) override {
    if (input.empty()) return CodecStatus::Ok;
    return sink(input) ? CodecStatus::Ok : CodecStatus::Stopped;
  }
  CodecStatus finish(const Sink&) override { return CodecStatus::Ok; }
};

class ZlibDecoder final : public Decoder {
 public:
  ZlibDecoder() {
    // 15 + 32: accept a zlib or a gzip wrapper.
    ready_ = inflateInit2(&stream_, 15 + 32) == Z_OK;
  }
  ~ZlibDecoder() override { inflateEnd(&stream_); }

  CodecStatus feed(std::span<const uint8_t> input, const Sink& sink) override {
    if (!ready_) return Fail("cannot initialise zlib");
    if (input.empty()) return CodecStatus::Ok;
    // After the end of the stream, any further non-empty input is trailing data.
    if (ended_) return Fail("data after the end of the compressed stream");
    stream_.next_in = const_cast<Bytef*>(input.data());
    stream_.avail_in = static_cast<uInt>(input.size());
    // Each inflate call fills at most out_; the loop continues while input remains and the stream
    // has not ended.
    while (stream_.avail_in > 0 && !ended_) {
      stream_.next_out = out_.data();
      stream_.avail_out = static_cast<uInt>(out_.size());
      int status = inflate(&stream_, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        ended_ = true;
      } else if (status != Z_OK && status != Z_BUF_ERROR) {
        return Fail(stream_.msg ? stream_.msg : "corrupt zlib stream");
      }
      size_t produced = out_.size() - stream_.avail_out;
      if (produced > 0 && !sink({out_.data(), produced})) return CodecStatus::Stopped;
      // Z_BUF_ERROR with no output means this input allows no progress; wait for more input or for
      // finish.
      if (status == Z_BUF_ERROR && produced == 0) break;
    }
    // Input left after Z_STREAM_END is refused; for example, a second gzip member concatenated to
    // the first fails here.
    if (ended_ && stream_.avail_in > 0) return Fail("data after the end of the compressed stream");
    return CodecStatus::Ok;
  }

  CodecStatus finish(const Sink& sink) override {
    if (!ready_) return Fail("cannot initialise zlib");
    // Drain output that did not fit the last buffer.
    while (!ended_) {
      stream_.next_in = nullptr;
      stream_.avail_in = 0;
      stream_.next_out = out_.data();
      stream_.avail_out = static_cast<uInt>(out_.size());
      int status = inflate(&stream_, Z_NO_FLUSH);
      size_t produced = out_.size() - stream_.avail_out;
      if (produced > 0 && !sink({out_.data(), produced})) return CodecStatus::Stopped;
      if (status == Z_STREAM_END) {
        ended_ = true;
      } else if (produced == 0) {
        return Fail("truncated zlib stream");
      }
    }
    return CodecStatus::Ok;
  }

 private:
  // Stores the message in problem_ and reports Corrupt; the stream stays unusable.
  CodecStatus Fail(const char* what) {
    problem_ = what;
    return CodecStatus::Corrupt;
  }
  z_stream stream_{};
  bool ready_ = false;
  bool ended_ = false;
  std::array<uint8_t, kChunk> out_{};
};

class ZlibEncoder final : public Encoder {
 public:
  // Writes a zlib wrapper (deflateInit, not gzip) at the default level; the decoder above accepts
  // both wrappers.
  ZlibEncoder() { ready_ = deflateInit(&stream_, Z_DEFAULT_COMPRESSION) == Z_OK; }
  ~ZlibEncoder() override { deflateEnd(&stream_); }

  CodecStatus feed(std::span<const uint8_t> input, const Sink& sink) override {
    return Run(input, Z_NO_FLUSH, sink);
  }
  CodecStatus finish(const Sink& sink) override { return Run({}, Z_FINISH, sink); }

 private:
  // A Z_NO_FLUSH call stops once all input is taken and deflate left room in out_, so nothing is
  // pending. Z_FINISH loops until Z_STREAM_END. Only Z_STREAM_ERROR counts as a failure.
  CodecStatus Run(std::span<const uint8_t> input, int flush, const Sink& sink) {
    if (!ready_) return CodecStatus::Corrupt;
    stream_.next_in = const_cast<Bytef*>(input.data());
    stream_.avail_in = static_cast<uInt>(input.size());
    for (;;) {
      stream_.next_out = out_.data();
      stream_.avail_out = static_cast<uInt>(out_.size());
      int status = deflate(&stream_, flush);
      if (status == Z_STREAM_ERROR) return CodecStatus::Corrupt;
      size_t produced = out_.size() - stream_.avail_out;
      if (produced > 0 && !sink({out_.data(), produced})) return CodecStatus::Stopped;
      if (flush == Z_FINISH ? status == Z_STREAM_END : (stream_.avail_in == 0 && stream_.avail_out > 0)) break;
    }
    return CodecStatus::Ok;
  }
  z_stream stream_{};
  bool ready_ = false;
  std::array<uint8_t, kChunk> out_{};
};

class Bzip2Decoder final : public Decoder {
 public:
  // Verbosity 0, and 0 for the small flag to use the faster, larger-memory algorithm.
  Bzip2Decoder() { ready_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK; }
  ~Bzip2Decoder() override { BZ2_bzDecompressEnd(&stream_); }

  CodecStatus feed(std::span<const uint8_t> input, const Sink& sink) override {
    if (!ready_) return Fail("cannot initialise bzip2");
    if (input.empty()) return CodecStatus::Ok;
    if (ended_) return Fail("data after the end of the compressed stream");
    stream_.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(input.data()));
    stream_.avail_in = static_cast<unsigned>(input.size());
    return Pump(sink, false);
  }

  CodecStatus finish(const Sink& sink) override {
    if (!ready_) return Fail("cannot initialise bzip2");
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    CodecStatus status = Pump(sink, true);
    if (status == CodecStatus::Ok && !ended_) return Fail("truncated bzip2 stream");
    return status;
  }

 private:
  // On feed, stops when a call produces nothing and the input is used up. When draining, stops at
  // the first call that produces nothing, and finish then reports truncation if the end was not
  // seen.
  CodecStatus Pump(const Sink& sink, bool draining) {
    while (!ended_) {
      stream_.next_out = reinterpret_cast<char*>(out_.data());
      stream_.avail_out = static_cast<unsigned>(out_.size());
      int status = BZ2_bzDecompress(&stream_);
      if (status == BZ_STREAM_END) {
        ended_ = true;
      } else if (status != BZ_OK) {
        return Fail("corrupt bzip2 stream");
      }
      size_t produced = out_.size() - stream_.avail_out;
      if (produced > 0 && !sink({out_.data(), produced})) return CodecStatus::Stopped;
      if (produced == 0 && (stream_.avail_in == 0 || draining)) break;
    }
    if (ended_ && stream_.avail_in > 0) return Fail("data after the end of the compressed stream");
    return CodecStatus::Ok;
  }
  CodecStatus Fail(const char* what) {
    problem_ = what;
    return CodecStatus::Corrupt;
  }
  bz_stream stream_{};
  bool ready_ = false;
  bool ended_ = false;
  std::array<uint8_t, kChunk> out_{};
};

class XzDecoder final : public Decoder {
 public:
  // The auto decoder takes both .xz and legacy .lzma streams, matching EncodingFromStyle, which
  // maps both styles to Xz. Flags 0 leave out concatenated streams, so the first stream end is
  // final.
  XzDecoder() { ready_ = lzma_auto_decoder(&stream_, kXzMemoryLimit, 0) == LZMA_OK; }
  ~XzDecoder() override { lzma_end(&stream_); }

  CodecStatus feed(std::span<const uint8_t> input, const Sink& sink) override {
    if (!ready_) return Fail("cannot initialise xz");
    if (input.empty()) return CodecStatus::Ok;
    if (ended_) return Fail("data after the end of the compressed stream");
    stream_.next_in = input.data();
    stream_.avail_in = input.size();
    return Pump(LZMA_RUN, sink);
  }

  CodecStatus finish(const Sink& sink) override {
    if (!ready_) return Fail("cannot initialise xz");
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    CodecStatus status = Pump(LZMA_FINISH, sink);
    if (status == CodecStatus::Ok && !ended_) return Fail("truncated xz stream");
    return status;
  }

 private:
  // LZMA_BUF_ERROR means no progress and ends the loop. With LZMA_RUN the loop also ends when the
  // input is used up and nothing came out. With LZMA_FINISH it runs on until the stream end or no
  // progress.
  CodecStatus Pump(lzma_action action, const Sink& sink) {
    while (!ended_) {
      stream_.next_out = out_.data();
      stream_.avail_out = out_.size();
      lzma_ret status = lzma_code(&stream_, action);
      if (status == LZMA_STREAM_END) {
        ended_ = true;
      } else if (status == LZMA_MEMLIMIT_ERROR) {
        return Fail("xz stream needs too much memory");
      } else if (status != LZMA_OK && status != LZMA_BUF_ERROR) {
        return Fail("corrupt xz stream");
      }
      size_t produced = out_.size() - stream_.avail_out;
      if (produced > 0 && !sink({out_.data(), produced})) return CodecStatus::Stopped;
      if (status == LZMA_BUF_ERROR) break;
      if (produced == 0 && stream_.avail_in == 0 && action == LZMA_RUN) break;
    }
    if (ended_ && stream_.avail_in > 0) return Fail("data after the end of the compressed stream");
    return CodecStatus::Ok;
  }
  CodecStatus Fail(const char* what) {
    problem_ = what;
    return CodecStatus::Corrupt;
  }
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool ready_ = false;
  bool ended_ = false;
  std::array<uint8_t, kChunk> out_{};
};

}  // namespace

// An empty style or the "none" style means stored; the xz and lzma styles both select the xz
// decoder. Any other style gives nullopt.
std::optional<Encoding> EncodingFromStyle(std::string_view style) {
  if (style.empty() || EqualsIgnoringCase(style, kEncodingNone)) return Encoding::None;
  if (EqualsIgnoringCase(style, kEncodingGzip)) return Encoding::Gzip;
  if (EqualsIgnoringCase(style, kEncodingBzip2)) return Encoding::Bzip2;
  if (EqualsIgnoringCase(style, kEncodingXz) || EqualsIgnoringCase(style, kEncodingLzma)) return Encoding::Xz;
  return std::nullopt;
}

// The inverse mapping; Xz always maps to the xz style, never the lzma one. The return after the
// switch covers values outside the enum.
std::string_view StyleOf(Encoding encoding) {
  switch (encoding) {
    case Encoding::None: return kEncodingNone;
    case Encoding::Gzip: return kEncodingGzip;
    case Encoding::Bzip2: return kEncodingBzip2;
    case Encoding::Xz: return kEncodingXz;
  }
  return kEncodingNone;
}

// Every enum value has a decoder; nullptr comes only from a value outside the enum.
std::unique_ptr<Decoder> Decoder::Create(Encoding encoding) {
  switch (encoding) {
    case Encoding::None: return std::make_unique<StoredCodec>();
    case Encoding::Gzip: return std::make_unique<ZlibDecoder>();
    case Encoding::Bzip2: return std::make_unique<Bzip2Decoder>();
    case Encoding::Xz: return std::make_unique<XzDecoder>();
  }
  return nullptr;
}

// Only stored and gzip can be written; Bzip2 and Xz give nullptr, so callers must check the
// result.
std::unique_ptr<Encoder> Encoder::Create(Encoding encoding) {
  switch (encoding) {
    case Encoding::None: return std::make_unique<StoredEncoder>();
    case Encoding::Gzip: return std::make_unique<ZlibEncoder>();
    default: return nullptr;
  }
}

}  // namespace cv::xar
