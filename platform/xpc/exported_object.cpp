/*
 * Implements the guard that lets only the first of reply, refuse or its own destruction reach the
 * sink, and selector lookup.
 */
#include "platform/xpc/exported_object.h"

namespace cv::xpc {

namespace detail {

ReplyGuard::~ReplyGuard() {
  // exchange returns the old flag, so only the first path reaches the sink.
  if (!answered_.exchange(true)) sink_->refuse("the reply block was released without being called");
}

void ReplyGuard::reply(cv::Array arguments) {
  if (!answered_.exchange(true)) sink_->reply(std::move(arguments));
}

void ReplyGuard::refuse(std::string reason) {
  if (!answered_.exchange(true)) sink_->refuse(std::move(reason));
}

}  // namespace detail

const ExportedObject::Entry* ExportedObject::find(std::string_view selector) const {
  auto it = entries_.find(selector);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace cv::xpc
