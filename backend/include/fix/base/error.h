// Error values and results. Every failure in the gateway is returned as an
// Error carrying the exact message a caller logs ("session not found: RUZU2");
// nothing throws across the gateway's API. Safe to copy between threads.
// Inside the gateway, fail.h builds them from format strings.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
#else
#include <variant>
#endif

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

  // This error's message put in place of the first "{}" of `format`, keeping
  // the kind ("failed to send logon: {}").
  Error wrap(std::string_view format) const {
    std::string out(format);
    if (const size_t at = out.find("{}"); at != std::string::npos) out.replace(at, 2, message_);
    return Error(std::move(out), kind_);
  }

 private:
  std::string message_;
  Kind kind_;
};

#if defined(__cpp_lib_expected)

// A result whose error must be looked at, or dropped with a (void) that
// says so.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};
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
class Result;

// What a Result<T> takes as its value: anything a T is made from, except a
// Result or a Failure.
template <typename U, typename T>
concept ValueFor =
    std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result<T> > &&
    !std::is_same_v<std::decay_t<U>, Failure>;

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <ValueFor<T> U>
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
class [[nodiscard]] Result<void> {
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

}  // namespace fix
