// An interface (NSXPCInterface): a named protocol and the methods that may cross a connection.
//
//   const cv::xpc::Protocol kCredentialsProtocol("HVXPCCredentials", {kGetCredentials});
//
// Set on a connection as its remote interface (what the proxy may send) or its exported interface
// (what the peer may call). A value type; copies share the method table.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/xpc/method.h"

namespace cv::xpc {

class Protocol {
 public:
  Protocol() = default;
  Protocol(std::string name, std::initializer_list<MethodDescription> methods);

  const std::string& name() const;
  // The method of that selector, or nullptr.
  const MethodDescription* find(std::string_view selector) const;
  // Holds exactly this method (selector and signature).
  bool contains(const MethodDescription& method) const;
  bool empty() const { return !table_; }

 private:
  struct Table {
    std::string name;
    std::map<std::string, MethodDescription, std::less<>> methods;
  };
  std::shared_ptr<const Table> table_;
};

}  // namespace cv::xpc
