// gzip and MD5 of byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/value.h"

namespace hv {

// gzip with a level between 0 and 1 (scaled to zlib's 0..9), or the default level when negative.
// Empty input and input that is already gzip come back unchanged; nullopt when zlib cannot start.
std::optional<cv::Data> gzippedDataWithCompressionLevel(const cv::Data& data, float level);
std::optional<cv::Data> gzippedData(const cv::Data& data);

// Inflates gzip or zlib data. Empty input and input without the gzip magic come back unchanged.
// Corrupt or truncated input gives nullopt, never a partly filled buffer; so does output beyond
// `maxOutput` bytes.
std::optional<cv::Data> gunzippedData(const cv::Data& data, size_t maxOutput = SIZE_MAX);

bool isGzippedData(const cv::Data& data);

// 32 lower-case hexadecimal digits of the MD5 of the bytes.
std::string md5(const cv::Data& data);

}  // namespace hv
