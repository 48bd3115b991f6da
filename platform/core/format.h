// Type-safe printf-style formatting.
//
// Formats keep the printf shapes of the system's messages ("%d", "%ld", "%02x", "%s", ...) and add
// "%@", which prints the argument's description. Each argument is captured with its real type, so a
// mismatched conversion prints the value sensibly instead of reading garbage off the stack.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace cv {

// Byte data (cv::Data) is a std::vector, which argument-dependent lookup does not tie to this
// namespace; its description (value.cpp) is declared here so "%@" finds it.
std::string Describe(const std::vector<uint8_t>& data);

// A type gains a "%@" description by providing `std::string Describe(const T&)` in its namespace.
// Numbers, texts and pointers have built-in conversions and never go through Describe.
template <class T>
concept Describable = !std::is_arithmetic_v<T> && !std::is_pointer_v<T> && !std::is_array_v<T> &&
                      !std::is_convertible_v<const T&, std::string_view> &&
                      !std::is_same_v<T, std::nullptr_t> && requires(const T& value) {
                        { Describe(value) } -> std::convertible_to<std::string>;
                      };

class FormatArg {
 public:
  enum class Kind { Signed, Unsigned, Real, Text, Pointer, Object, Null };

  FormatArg(bool value) : kind_(Kind::Signed), signed_(value ? 1 : 0) {}
  template <std::signed_integral T>
  FormatArg(T value) : kind_(Kind::Signed), bits_(sizeof(T) * 8), signed_(value) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FormatArg(T value) : kind_(Kind::Unsigned), bits_(sizeof(T) * 8), unsigned_(value) {}
  template <std::floating_point T>
  FormatArg(T value) : kind_(Kind::Real), real_(value) {}
  FormatArg(const char* text) : kind_(text ? Kind::Text : Kind::Null), text_(text ? text : "") {}
  FormatArg(const std::string& text) : kind_(Kind::Text), text_(text) {}
  FormatArg(std::string_view text) : kind_(Kind::Text), text_(text) {}
  FormatArg(std::nullptr_t) : kind_(Kind::Null) {}
  template <class T>
    requires(!std::same_as<std::remove_cv_t<T>, char> && !Describable<std::remove_cv_t<T>>)
  FormatArg(T* pointer) : kind_(pointer ? Kind::Pointer : Kind::Null), pointer_(pointer) {}
  template <Describable T>
  FormatArg(const T& object) : kind_(Kind::Object), object_(&object), describe_(&DescribeThunk<T>) {}
  // An absent optional prints "(null)", as a nil object would.
  template <class T>
  FormatArg(const std::optional<T>& value)
      : FormatArg(value ? FormatArg(*value) : FormatArg(nullptr)) {}
  // Pointers to describable objects print the object, or "(null)".
  template <Describable T>
  FormatArg(const T* object)
      : kind_(object ? Kind::Object : Kind::Null), object_(object), describe_(&DescribeThunk<T>) {}

  Kind kind() const { return kind_; }
  int64_t asSigned() const;
  // A negative integer read as unsigned keeps the width it was passed with, as printf would read
  // it: an int -1 prints "%x" as ffffffff, not as 64 bits of ones.
  uint64_t asUnsigned() const;
  double asReal() const;
  // The "%@" text of the argument.
  std::string description() const;
  const void* pointer() const { return pointer_; }

 private:
  template <class T>
  static std::string DescribeThunk(const void* object) {
    return Describe(*static_cast<const T*>(object));
  }

  Kind kind_;
  unsigned bits_ = 64;  // width of an integer argument's own type
  int64_t signed_ = 0;
  uint64_t unsigned_ = 0;
  double real_ = 0;
  std::string_view text_;
  const void* pointer_ = nullptr;
  const void* object_ = nullptr;
  std::string (*describe_)(const void*) = nullptr;
};

std::string FormatArgs(std::string_view format, std::span<const FormatArg> args);

template <class... Args>
std::string Format(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatArgs(format, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return FormatArgs(format, list);
  }
}

}  // namespace cv
