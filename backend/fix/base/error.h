// Error values and results. Every failure in the gateway is returned as an
// Error carrying the exact message a caller logs ("session not found: RUZU2");
// nothing throws across the gateway's API. Safe to copy between threads.
#pragma once

#include <expected>
#include <string>
#include <utility>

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

template <typename T>
using Result = std::expected<T, Error>;

// A failure with a formatted message.
template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace fix

// Prints an Error as its message, as the log lines' %v does.
template <>
struct fmt::formatter<fix::Error> : fmt::formatter<std::string_view> {
  auto format(const fix::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
