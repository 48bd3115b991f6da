/*
 * Compresses byte buffers to gzip and inflates them again with zlib, growing an output buffer
 * whenever the stream needs more room. Both directions return empty input, and input already in
 * the target form, unchanged, judged only by the two gzip magic bytes.
 */
#include "foundation/data_utils.h"

#include <zlib.h>

#include <cmath>
#include <string_view>

#include "foundation/string_utils.h"

namespace hv {

namespace {
constexpr size_t kGzipChunk = 16384;
}

std::optional<cv::Data> gzippedDataWithCompressionLevel(const cv::Data& data, float level) {
  if (data.empty() || isGzippedData(data)) return data;
  // A level of 0.5 gives lround(4.5) = 5; a level above 1, such as 2, gives 18, which deflateInit2
  // rejects.
  int zlevel = level < 0 ? Z_DEFAULT_COMPRESSION : static_cast<int>(std::lround(level * 9));
  z_stream stream{};
  // Window bits 15 + 16 ask zlib for a gzip header and trailer instead of a zlib one.
  if (deflateInit2(&stream, zlevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  cv::Data out(kGzipChunk);
  do {
    if (stream.total_out >= out.size()) out.resize(out.size() + kGzipChunk);
    stream.next_out = out.data() + stream.total_out;
    stream.avail_out = static_cast<uInt>(out.size() - stream.total_out);
    deflate(&stream, Z_FINISH);
  } while (stream.avail_out == 0);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::optional<cv::Data> gzippedData(const cv::Data& data) { return gzippedDataWithCompressionLevel(data, -1); }

std::optional<cv::Data> gunzippedData(const cv::Data& data, size_t maxOutput) {
  if (data.empty() || !isGzippedData(data)) return data;
  z_stream stream{};
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  if (inflateInit2(&stream, 15 + 32) != Z_OK) return std::nullopt;
  // Output starts at twice the input and grows by half the input: a 1000-byte stream starts at
  // 2000 bytes, then grows to 2500, 3000 and so on.
  const size_t growth = data.size() / 2;
  cv::Data out(data.size() * 2);
  int status = Z_OK;
  while (status == Z_OK) {
    if (stream.total_out >= out.size()) {
      if (out.size() >= maxOutput) break;
      out.resize(std::min(out.size() + growth, maxOutput));
    }
    stream.next_out = out.data() + stream.total_out;
    stream.avail_out = static_cast<uInt>(out.size() - stream.total_out);
    status = inflate(&stream, Z_SYNC_FLUSH);
  }
  // Stopping at the cap leaves status at Z_OK, and a stream that cannot progress ends with an
  // error code, so only Z_STREAM_END counts as success.
  const bool complete = status == Z_STREAM_END;
  const size_t written = stream.total_out;
  if (inflateEnd(&stream) != Z_OK || !complete) return std::nullopt;
  out.resize(written);
  return out;
}

bool isGzippedData(const cv::Data& data) { return data.size() >= 2 && data[0] == 0x1f && data[1] == 0x8b; }

std::string md5(const cv::Data& data) {
  return md5(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace hv
