// The object a connection exports (NSXPCConnection.exportedObject): a handler per method.
//
//   auto object = std::make_shared<cv::xpc::ExportedObject>();
//   object->implement(kGetCredentials, [this](auto reply) { reply(cachedCredentials(), std::nullopt); });
//   connection.setExportedInterface(kCredentialsProtocol);
//   connection.setExportedObject(object);
//
// Handlers run on the queue of the connection the call arrived on, with Connection::current() set
// to it. One object may be exported on many connections, so its handlers may run on several queues
// at once. Fill the object before exporting it; it is read-only afterwards.
//
// A reply block may be called on any thread, later, and at most once (further calls are ignored).
// When its last copy goes away uncalled, the caller receives an error instead of waiting forever.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "platform/xpc/method.h"

namespace cv::xpc {

namespace detail {

// The connection end of a reply block.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void reply(cv::Array arguments) = 0;
  virtual void refuse(std::string reason) = 0;
};

// Shared by the copies of one reply block: lets one answer through and speaks up if none came.
class ReplyGuard {
 public:
  explicit ReplyGuard(std::shared_ptr<ReplySink> sink) : sink_(std::move(sink)) {}
  ~ReplyGuard();
  ReplyGuard(const ReplyGuard&) = delete;
  ReplyGuard& operator=(const ReplyGuard&) = delete;

  void reply(cv::Array arguments);
  void refuse(std::string reason);

 private:
  std::shared_ptr<ReplySink> sink_;
  std::atomic<bool> answered_{false};
};

template <class Tuple>
struct ReplyBlockMaker;
template <class... R>
struct ReplyBlockMaker<std::tuple<R...>> {
  static std::function<void(R...)> Make(std::shared_ptr<ReplySink> sink) {
    auto guard = std::make_shared<ReplyGuard>(std::move(sink));
    return [guard](R... values) {
      cv::Array encoded;
      if (!EncodeAll<R...>(encoded, values...)) {
        guard->refuse("a reply argument cannot be carried");
        return;
      }
      guard->reply(std::move(encoded));
    };
  }
};

}  // namespace detail

class ExportedObject {
 public:
  // Runs a call: false when the arguments do not match the method's types (the handler is then
  // not called). `sink` is null for one-way methods.
  using Invoker = std::function<bool(const cv::Array& arguments, std::shared_ptr<detail::ReplySink> sink)>;
  struct Entry {
    MethodDescription description;
    Invoker invoke;
  };

  // The handler takes the method's arguments by value and, for a method with a reply, the reply
  // block last. A second handler for the same selector replaces the first.
  template <class... A, class F>
  ExportedObject& implement(const Method<A...>& method, F handler) {
    using M = Method<A...>;
    static_assert(std::is_invocable_v<const F&, typename detail::Parameter<A>::type...>,
                  "the handler must take the method's arguments (and its reply block last)");
    Invoker invoke = [handler = std::move(handler)](const cv::Array& arguments,
                                                    std::shared_ptr<detail::ReplySink> sink) -> bool {
      typename M::Arguments decoded;
      if (!detail::DecodeAll<typename M::Arguments>::Run(arguments, decoded)) return false;
      if constexpr (M::kHasReply) {
        auto block = detail::ReplyBlockMaker<typename M::ReplyArguments>::Make(std::move(sink));
        std::apply([&](auto&... values) { handler(std::move(values)..., std::move(block)); }, decoded);
      } else {
        std::apply([&](auto&... values) { handler(std::move(values)...); }, decoded);
      }
      return true;
    };
    entries_.insert_or_assign(method.selector(), Entry{method.description(), std::move(invoke)});
    return *this;
  }

  // The handler of that selector, or nullptr.
  const Entry* find(std::string_view selector) const;

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace cv::xpc
