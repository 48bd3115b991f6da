// A remote object proxy: sends the methods of a connection's remote interface.
//
//   connection.remoteObjectProxyWithErrorHandler([](const HVError& error) { ... })
//       .call(kSetCredentials, credentials, [](bool ok, std::optional<HVError> error) { ... });
//
// The arguments are checked against the method's declared types at compile time; a method that is
// not part of the remote interface, or arguments that cannot be carried, fail with error 4101
// through the error handler instead of being sent.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "platform/core/error.h"
#include "platform/xpc/method.h"

namespace cv::xpc {

namespace detail {
struct Link;

template <class Tuple>
struct EncodeTuple;
template <class... T>
struct EncodeTuple<std::tuple<T...>> {
  template <class... V>
  static bool Run(cv::Array& out, const V&... values) {
    return EncodeAll<T...>(out, values...);
  }
};
}  // namespace detail

using ErrorHandler = std::function<void(const HVError& error)>;

class RemoteProxy {
 public:
  RemoteProxy() = default;

  // Sends the method with its arguments; for a method with a reply, the reply block comes last.
  template <class... A>
  void call(const Method<A...>& method, typename detail::Parameter<A>::type... arguments) const {
    using M = Method<A...>;
    constexpr size_t kCount = std::tuple_size_v<typename M::Arguments>;
    auto all = std::forward_as_tuple(arguments...);
    cv::Array encoded;
    const bool carriable = [&]<size_t... I>(std::index_sequence<I...>) {
      return detail::EncodeTuple<typename M::Arguments>::Run(encoded, std::get<I>(all)...);
    }
    (std::make_index_sequence<kCount>{});
    ReplyDecoder decoder;
    if constexpr (M::kHasReply) {
      decoder = [block = std::move(std::get<kCount>(all))](const cv::Array& reply) -> bool {
        typename M::ReplyArguments decoded;
        if (!detail::DecodeAll<typename M::ReplyArguments>::Run(reply, decoded)) return false;
        if (block) std::apply([&](auto&... values) { block(std::move(values)...); }, decoded);
        return true;
      };
    }
    send(method.description(), carriable ? std::optional<cv::Array>(std::move(encoded)) : std::nullopt,
         std::move(decoder));
  }

 private:
  friend class Connection;
  // Decodes a reply's arguments and runs the reply block; false when they do not match.
  using ReplyDecoder = std::function<bool(const cv::Array& reply)>;

  RemoteProxy(std::shared_ptr<detail::Link> link, ErrorHandler handler, bool synchronous);
  void send(const MethodDescription& method, std::optional<cv::Array> arguments, ReplyDecoder decoder) const;

  std::shared_ptr<detail::Link> link_;
  std::shared_ptr<const ErrorHandler> errorHandler_;
  bool synchronous_ = false;
};

}  // namespace cv::xpc
