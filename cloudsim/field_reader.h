// Typed reads of the fields of one JSON object, for the state file and the admin parameters.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/format.h"
#include "platform/core/value.h"

namespace cloudsim {

// Reads typed fields of one JSON object; the first field of the wrong type is remembered as the
// problem and every later read just returns its fallback.
class FieldReader {
 public:
  // A null value reads as an empty object.
  FieldReader(const cv::Value& value, std::string path, std::string* problem)
      : dictionary_(value.isNull() ? &Empty() : value.dictionary()), path_(std::move(path)), problem_(problem) {
    // A value that is neither null nor an object records the problem with the bare path, and
    // dictionary_ stays null, so every read returns its fallback.
    if (!dictionary_) fail("", "is not an object");
  }

  std::string string(std::string_view key, std::string fallback = {}) {
    const cv::Value* value = find(key);
    if (!value || value->isNull()) return fallback;
    // The comma operator records the problem and still returns the fallback.
    if (!value->isString()) return fail(key, "is not a string"), fallback;
    return *value->string();
  }
  bool boolean(std::string_view key, bool fallback = false) {
    const cv::Value* value = find(key);
    if (!value || value->isNull()) return fallback;
    // Any number passes the check, not only true and false; its truth comes from boolValue, and
    // strings are rejected.
    if (!value->isNumber()) return fail(key, "is not a boolean"), fallback;
    return value->boolValue();
  }
  int64_t integer(std::string_view key, int64_t fallback = 0) {
    const cv::Value* value = find(key);
    if (!value || value->isNull()) return fallback;
    // Booleans are refused outright. A real passes only if it equals its floor, so 3.5 fails.
    auto number = value->isBool() ? std::nullopt : value->integer();
    if (!number || (value->isReal() && *value->real() != std::floor(*value->real()))) {
      return fail(key, "is not an integer"), fallback;
    }
    return *number;
  }
  double real(std::string_view key, double fallback = 0) {
    const cv::Value* value = find(key);
    if (!value || value->isNull()) return fallback;
    // Integers and reals both pass; booleans fail even though they count as numbers.
    if (!value->isNumber() || value->isBool()) return fail(key, "is not a number"), fallback;
    return *value->real();
  }
  // No type check and no failure: a missing key gives a null Value.
  cv::Value any(std::string_view key) {
    const cv::Value* value = find(key);
    return value ? *value : cv::Value();
  }
  cv::Dictionary dictionary(std::string_view key) {
    const cv::Value* value = find(key);
    if (!value || value->isNull()) return {};
    if (!value->isDictionary()) return fail(key, "is not an object"), cv::Dictionary{};
    return *value->dictionary();
  }
  cv::Array array(std::string_view key) {
    const cv::Value* value = find(key);
    if (!value || value->isNull()) return {};
    if (!value->isArray()) return fail(key, "is not an array"), cv::Array{};
    return *value->array();
  }
  std::vector<std::string> strings(std::string_view key) {
    std::vector<std::string> result;
    for (const cv::Value& item : array(key)) {
      // One non-string element discards the strings already collected and returns an empty vector.
      if (!item.isString()) return fail(key, "is not an array of strings"), std::vector<std::string>{};
      result.push_back(*item.string());
    }
    return result;
  }
  // Decodes each element of an array of objects with `decode(FieldReader&)`.
  template <class T, class Decode>
  std::vector<T> objects(std::string_view key, Decode decode) {
    std::vector<T> result;
    cv::Array items = array(key);
    // Stops at the first failure from any element and keeps the objects decoded before it. With
    // path state, key apps and index 2, the element's messages use state.apps[2].
    for (size_t i = 0; i < items.size() && ok(); ++i) {
      FieldReader reader(items[i], cv::Format("%@.%@[%zu]", path_, key, i), problem_);
      if (!reader.ok()) break;
      result.push_back(decode(reader));
    }
    return result;
  }

  bool ok() const { return problem_->empty(); }
  void fail(std::string_view key, std::string_view what) {
    // Only the first problem is kept, so the message points at the earliest bad field.
    if (!problem_->empty()) return;
    *problem_ = key.empty() ? cv::Format("%@ %@", path_, what) : cv::Format("%@.%@ %@", path_, key, what);
  }

 private:
  static const cv::Dictionary& Empty() {
    static const cv::Dictionary kEmpty;
    return kEmpty;
  }
  const cv::Value* find(std::string_view key) const {
    // Once any problem is recorded, by this reader or by a nested one sharing the same string,
    // every find returns null.
    if (!dictionary_ || !ok()) return nullptr;
    auto found = dictionary_->find(key);
    return found == dictionary_->end() ? nullptr : &found->second;
  }

  const cv::Dictionary* dictionary_;
  std::string path_;
  std::string* problem_;
};

}  // namespace cloudsim
