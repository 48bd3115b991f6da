/*
 * Creates a sub-document wrapper only when both the archive and the sub-document are present, and
 * keeps the archive alive alongside it.
 */
#include "modules/xar_subdoc.h"

std::shared_ptr<HVXARSubdoc> HVXARSubdoc::initWithSubdoc(std::shared_ptr<cv::xar::Archive> archive,
                                                         const std::optional<cv::xar::Subdoc>& subdoc) {
  if (!archive || !subdoc) return nullptr;
  return std::shared_ptr<HVXARSubdoc>(new HVXARSubdoc(std::move(archive), *subdoc));
}
