/*
 * Builds the selector-to-method table once, in a shared immutable Table, so copies of a Protocol
 * share it; a default Protocol has no table, so name() is empty, find() gives nullptr and
 * contains() gives false.
 */
#include "platform/xpc/protocol.h"

namespace cv::xpc {

Protocol::Protocol(std::string name, std::initializer_list<MethodDescription> methods) {
  auto table = std::make_shared<Table>();
  table->name = std::move(name);
  // insert_or_assign means a selector listed twice keeps the description given last.
  for (const MethodDescription& method : methods) table->methods.insert_or_assign(method.selector, method);
  table_ = std::move(table);
}

const std::string& Protocol::name() const {
  static const std::string kNone;
  return table_ ? table_->name : kNone;
}

const MethodDescription* Protocol::find(std::string_view selector) const {
  if (!table_) return nullptr;
  auto it = table_->methods.find(selector);
  return it == table_->methods.end() ? nullptr : &it->second;
}

bool Protocol::contains(const MethodDescription& method) const {
  const MethodDescription* own = find(method.selector);
  return own && *own == method;
}

}  // namespace cv::xpc
