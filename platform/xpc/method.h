// Protocol methods, declared once and shared by both sides of a connection:
//
//   // getCredentialsWithReply: (reply: credentials or nil, error or nil)
//   inline const cv::xpc::Method<cv::xpc::Reply<std::optional<cv::Dictionary>, std::optional<HVError>>>
//       kGetCredentials{"getCredentialsWithReply:"};
//   // progressForModule:name:percentage: (one-way)
//   inline const cv::xpc::Method<std::string, std::string, double> kProgress{"progressForModule:name:percentage:"};
//
// The argument types are those of argument_codec.h; a last `Reply<...>` makes the method take a
// reply block with those argument types. A remote proxy then takes the arguments and a
// std::function<void(R...)>; an exported object's handler receives the same.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "platform/xpc/argument_codec.h"

namespace cv::xpc {

// The reply block of a method, with the types of the arguments it is called with.
template <class... R>
struct Reply {};

// What both sides compare: the selector, whether it takes a reply block, and the type signature
// ("s?m->(b?E)" reads: a string, an optional dictionary; replies a bool and an optional error).
struct MethodDescription {
  std::string selector;
  std::string signature;
  bool hasReply = false;
  bool operator==(const MethodDescription&) const = default;
};

namespace detail {

template <class T>
struct IsReply : std::false_type {};
template <class... R>
struct IsReply<Reply<R...>> : std::true_type {};

// What a caller passes for a declared type: the value, or the block for the reply.
template <class T>
struct Parameter {
  using type = T;
};
template <class... R>
struct Parameter<Reply<R...>> {
  using type = std::function<void(R...)>;
};

template <class... A>
struct Split;
template <>
struct Split<> {
  using Arguments = std::tuple<>;
  using ReplyArguments = std::tuple<>;
  static constexpr bool kHasReply = false;
};
template <class... R>
struct Split<Reply<R...>> {
  using Arguments = std::tuple<>;
  using ReplyArguments = std::tuple<R...>;
  static constexpr bool kHasReply = true;
};
template <class H, class... T>
struct Split<H, T...> {
  static_assert(!IsReply<H>::value, "a reply block must be the method's last argument");
  using Arguments =
      decltype(std::tuple_cat(std::declval<std::tuple<H>>(), std::declval<typename Split<T...>::Arguments>()));
  using ReplyArguments = typename Split<T...>::ReplyArguments;
  static constexpr bool kHasReply = Split<T...>::kHasReply;
};

template <class Tuple>
struct TupleSignature;
template <class... T>
struct TupleSignature<std::tuple<T...>> {
  static_assert((Carriable<T> && ...), "every argument type needs an ArgumentCodec");
  static std::string Get() { return (std::string() + ... + ArgumentCodec<T>::Signature()); }
};

// Encodes values of the declared types into the arguments array; false when one cannot be carried.
template <class... T, class... V>
bool EncodeAll(cv::Array& out, const V&... values) {
  out.clear();
  out.reserve(sizeof...(T));
  bool ok = true;
  auto one = [&](auto codecTag, const auto& value) {
    using Type = typename decltype(codecTag)::type;
    if (!ok) return;
    Value encoded;
    ok = ArgumentCodec<Type>::Encode(value, encoded);
    if (ok) out.push_back(std::move(encoded));
  };
  (one(std::type_identity<T>{}, values), ...);
  (void)one;  // unused for methods without arguments
  return ok;
}

// Decodes the arguments array into a tuple of the declared types; false on a count or type mismatch.
template <class Tuple>
struct DecodeAll;
template <class... T>
struct DecodeAll<std::tuple<T...>> {
  static bool Run(const cv::Array& arguments, std::tuple<T...>& out) {
    if (arguments.size() != sizeof...(T)) return false;
    return Each(arguments, out, std::index_sequence_for<T...>{});
  }
  template <size_t... I>
  static bool Each(const cv::Array& arguments, std::tuple<T...>& out, std::index_sequence<I...>) {
    return (ArgumentCodec<T>::Decode(arguments[I], std::get<I>(out)) && ...);
  }
};

}  // namespace detail

template <class... A>
class Method {
  using Split = detail::Split<A...>;

 public:
  using Arguments = typename Split::Arguments;
  using ReplyArguments = typename Split::ReplyArguments;
  static constexpr bool kHasReply = Split::kHasReply;

  explicit Method(std::string selector) : description_{std::move(selector), MakeSignature(), kHasReply} {}

  const std::string& selector() const { return description_.selector; }
  const MethodDescription& description() const { return description_; }
  operator const MethodDescription&() const { return description_; }

 private:
  static std::string MakeSignature() {
    std::string signature = detail::TupleSignature<Arguments>::Get();
    if (kHasReply) signature += "->(" + detail::TupleSignature<ReplyArguments>::Get() + ")";
    return signature;
  }

  MethodDescription description_;
};

}  // namespace cv::xpc
