// HVXARSubdoc: one sub-document of an archive's table of contents, read and changed through key
// paths ("a/b"). Changes stay in the open archive's TOC (see HVXARArchive::serialize).
//
// An object is used by one thread at a time; it keeps its archive open while it lives.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/xar/archive.h"

class HVXARSubdoc {
 public:
  // initWithSubdoc: nil for a nil handle. `subdoc` belongs to `archive`.
  static std::shared_ptr<HVXARSubdoc> initWithSubdoc(std::shared_ptr<cv::xar::Archive> archive,
                                                     const std::optional<cv::xar::Subdoc>& subdoc);

  const cv::xar::Subdoc& subdoc() const { return subdoc_; }
  const std::string& name() const { return name_; }

  std::optional<std::string> getProperty(std::string_view key) const { return subdoc_.property(key); }
  void setProperty(std::string_view key, std::string_view value) { subdoc_.setProperty(key, value); }
  std::optional<std::string> getAttribute(std::string_view attribute, std::string_view property) const {
    return subdoc_.attribute(property, attribute);
  }
  void setAttribute(std::string_view attribute, std::string_view property, std::string_view value) {
    subdoc_.setAttribute(property, attribute, value);
  }

 private:
  HVXARSubdoc(std::shared_ptr<cv::xar::Archive> archive, cv::xar::Subdoc subdoc)
      : archive_(std::move(archive)), subdoc_(subdoc), name_(subdoc.name()) {}

  std::shared_ptr<cv::xar::Archive> archive_;
  cv::xar::Subdoc subdoc_;
  std::string name_;
};
