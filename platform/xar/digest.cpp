/*
 * Wraps OpenSSL EVP message-digest contexts behind Digest, picking the algorithm from a
 * lower-cased style name, and adds hexadecimal conversion. A Digest comes only from Create or Of.
 * It takes any number of update calls and then one finish. finish releases the state, so later
 * update, finish and size calls do nothing and return empty or zero.
 */
#include "platform/xar/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

namespace cv::xar {

namespace {

// Each character goes through unsigned char before tolower, so bytes above 0x7f are never passed
// as negative values.
std::string Lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Matches exact lower-case names only, so callers lower-case first: "SHA256" matches only after
// Lowercase has turned it into "sha256".
const EVP_MD* MessageDigestFor(const std::string& style) {
  if (style == "md5") return EVP_md5();
  if (style == "sha1") return EVP_sha1();
  if (style == "sha224") return EVP_sha224();
  if (style == "sha256") return EVP_sha256();
  if (style == "sha384") return EVP_sha384();
  if (style == "sha512") return EVP_sha512();
  return nullptr;
}

}  // namespace

// Owns the EVP context, so it is freed on every path, including a Create that fails after
// allocating it.
struct Digest::State {
  EVP_MD_CTX* context = nullptr;
  ~State() { EVP_MD_CTX_free(context); }
};

Digest::Digest(std::unique_ptr<State> state, std::string style)
    : state_(std::move(state)), style_(std::move(style)) {}
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;
Digest::~Digest() = default;

std::optional<Digest> Digest::Create(std::string_view style) {
  // The lower-cased name is what gets stored, so style() reports "sha1" for an input of "SHA1".
  std::string name = Lowercase(style);
  const EVP_MD* md = MessageDigestFor(name);
  if (!md) return std::nullopt;
  auto state = std::make_unique<State>();
  state->context = EVP_MD_CTX_new();
  // On failure the unique_ptr still owns the half-built state and frees it when nullopt is
  // returned.
  if (!state->context || EVP_DigestInit_ex(state->context, md, nullptr) != 1) return std::nullopt;
  return Digest(std::move(state), std::move(name));
}

std::optional<cv::Data> Digest::Of(std::string_view style, std::span<const uint8_t> bytes) {
  auto digest = Create(style);
  if (!digest) return std::nullopt;
  digest->update(bytes);
  return digest->finish();
}

// Needs no context, only the algorithm table; for example "sha256" gives 32 and "md5" gives 16.
size_t Digest::SizeOf(std::string_view style) {
  const EVP_MD* md = MessageDigestFor(Lowercase(style));
  return md ? static_cast<size_t>(EVP_MD_get_size(md)) : 0;
}

void Digest::update(std::span<const uint8_t> bytes) {
  if (state_ && !bytes.empty()) EVP_DigestUpdate(state_->context, bytes.data(), bytes.size());
}

cv::Data Digest::finish() {
  if (!state_) return {};
  // The buffer starts at the largest size any digest can have and is cut to the length OpenSSL
  // reports, for example 20 bytes for sha1.
  cv::Data out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, out.data(), &length);
  out.resize(length);
  // Releasing the state spends the object: a second finish returns empty Data.
  state_.reset();
  return out;
}

size_t Digest::size() const {
  return state_ ? static_cast<size_t>(EVP_MD_CTX_get_size(state_->context)) : 0;
}

std::string HexString(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    // High nibble first, in lower case: byte 0xA5 becomes "a5".
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

std::optional<cv::Data> ParseHex(std::string_view text) {
  // Every byte needs two digits, so "abc" is refused; an empty text gives empty Data.
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  cv::Data out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = nibble(text[i]);
    int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "0aF3" the pairs give 0x0a and then 0xf3.
    out.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return out;
}

}  // namespace cv::xar
