// Text helpers shared by the gateway: the integer and float readings that the
// configuration, the sequence files and the decoders use, the FIX SendingTime
// and RFC 3339 time formats, and Base64. All are pure functions.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fix/base/clock.h"

namespace fix {

// A decimal integer: an optional '+' or '-', one or more digits 0-9 and
// nothing else, within the signed 64-bit range. Anything else gives nullopt.
std::optional<int64_t> parseInt64(std::string_view text);

// The same syntax, but a value beyond the signed 64-bit range gives the
// nearest limit and text that does not parse gives 0.
int64_t parseInt64Clamped(std::string_view text);

// Reads a decimal float the way scanf's %f does: leading white space is
// skipped, then the longest prefix made of an optional sign, digits, an
// optional fraction and an optional exponent is converted; the rest is
// ignored. No hexadecimal, inf or nan. Returns nullopt when no number can be
// read (the caller then keeps its previous value).
std::optional<double> scanFloat(std::string_view text);

// A price printed as printf's "%.5f" prints it, through {fmt} ("{}"), for
// the market data lines: common values take a short integer path; values
// near a rounding tie, of a million or more, or not finite go through the
// general formatter.
struct Fixed5 {
  double value;
};

// The integer path: writes the "%.5f" text of v into out (at least 16
// chars) and returns its end, or returns nullptr when v needs the general
// formatter.
char* formatFixed5Short(double v, char* out);

// A finite number as a FIX decimal: the fewest digits that read back as
// the same double, never with an exponent ("0.00001", "1000000",
// "1.0851"). For quantities and prices we send.
std::string formatDecimal(double v);

// FIX SendingTime: UTC "YYYYMMDD-HH:MM:SS.sss", milliseconds truncated.
std::string formatSendingTime(Time t);
inline std::string sendingTimeNow() { return formatSendingTime(std::chrono::system_clock::now()); }

// RFC 3339 with nanoseconds (trailing zeros dropped) and the local zone's
// offset ("Z" when the offset is zero); kZeroTime gives 0001-01-01T00:00:00Z.
std::string formatRFC3339(Time t);

// a + b, held at the int64 limits instead of overflowing (sequence numbers
// come from files and the wire and may sit at either limit).
inline int64_t addSaturating(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// Milliseconds since the Unix epoch.
int64_t unixMillis(Time t);

// Standard Base64 (RFC 4648 section 4, with '=' padding).
std::string base64Encode(std::string_view data);

}  // namespace fix

template <>
struct fmt::formatter<fix::Fixed5> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Context>
  auto format(fix::Fixed5 price, Context& ctx) const {
    char buf[16];
    if (const char* end = fix::formatFixed5Short(price.value, buf)) {
      return std::copy(static_cast<const char*>(buf), end, ctx.out());
    }
    return fmt::format_to(ctx.out(), "{:.5f}", price.value);
  }
};
