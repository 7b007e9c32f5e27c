// Error values and results. Every failure in the gateway is returned as an
// Error carrying the exact message a caller logs ("session not found: RUZU2");
// nothing throws across the gateway's API. Safe to copy between threads.
#pragma once

#include <string>
#include <utility>
#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
#else
#include <variant>
#endif

#include <fmt/format.h>

namespace fix {

class Error {
 public:
  // What kind of failure, where callers must tell them apart: a read that hit
  // its deadline is not a broken connection.
  enum class Kind { kOther, kTimeout, kClosed };

  explicit Error(std::string message, Kind kind = Kind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  Kind kind() const { return kind_; }
  bool isTimeout() const { return kind_ == Kind::kTimeout; }

  // Wraps this error's message in a format with one placeholder, keeping the kind.
  Error wrap(fmt::format_string<const std::string&> format) const {
    return Error(fmt::format(format, message_), kind_);
  }

 private:
  std::string message_;
  Kind kind_;
};

#if defined(__cpp_lib_expected)

template <typename T>
using Result = std::expected<T, Error>;
using Failure = std::unexpected<Error>;

#else

// Compilers whose standard library lacks std::expected (clang 14 with
// libstdc++ 12, used for fuzzing) get this subset of it.
class Failure {
 public:
  explicit Failure(Error e) : error_(std::move(e)) {}
  Error& error() & { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_;
};

template <typename T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <typename U>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::decay_t<U>, Result>) &&
             (!std::is_same_v<std::decay_t<U>, Failure>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f).error()) {}
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(Failure f) : error_(std::move(f).error()), failed_(true) {}
  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  const Error& error() const { return error_; }

 private:
  Error error_{""};
  bool failed_ = false;
};

#endif

// A failure with a formatted message.
template <typename... Args>
Failure fail(fmt::format_string<Args...> format, Args&&... args) {
  return Failure(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline Failure fail(Error error) { return Failure(std::move(error)); }

}  // namespace fix

// Prints an Error as its message, as the log lines' %v does.
template <>
struct fmt::formatter<fix::Error> : fmt::formatter<std::string_view> {
  auto format(const fix::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
