// Building Error values inside the gateway: failures from format strings,
// and Errors printed as their message in log lines ({fmt}). Internal: the
// public headers stay free of {fmt}.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "fix/base/error.h"

namespace fix {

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
