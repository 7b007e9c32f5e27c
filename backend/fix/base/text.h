// Text helpers shared by the gateway: the integer and float readings that the
// configuration, the sequence files and the decoders use, and the FIX
// SendingTime and RFC 3339 time formats. All are pure functions.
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

namespace text_detail {
std::optional<int64_t> parseInt64General(std::string_view text);
}  // namespace text_detail

// A decimal integer: an optional '+' or '-', one or more digits 0-9 and
// nothing else, within the signed 64-bit range. Anything else gives nullopt.
inline std::optional<int64_t> parseInt64(std::string_view text) {
  // Inline for up to 18 digits and no sign (every number on the wire):
  // below 10^18, nothing can overflow.
  if (text.empty() || text.size() > 18) return text_detail::parseInt64General(text);
  int64_t value = 0;
  for (const char c : text) {
    const auto d = static_cast<unsigned>(static_cast<unsigned char>(c)) - unsigned{'0'};
    if (d >= 10) return text_detail::parseInt64General(text);
    value = value * 10 + d;
  }
  return value;
}

// The same syntax, but a value beyond the signed 64-bit range gives the
// nearest limit and text that does not parse gives 0.
int64_t parseInt64Clamped(std::string_view text);

namespace text_detail {

// A plain decimal of at most 15 digits, read as the integer of its digits
// and the count of those after the point: the integer is below 2^53 and the
// power of ten is exact, so one division rounds correctly, as from_chars
// would.
inline double plainDecimal(uint64_t digits, size_t fractionDigits) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  return static_cast<double>(digits) / kPow10[fractionDigits];
}

std::optional<double> scanFloatGeneral(std::string_view text);

}  // namespace text_detail

// Reads a decimal float the way scanf's %f does: leading white space is
// skipped, then the longest prefix made of an optional sign, digits, an
// optional fraction and an optional exponent is converted; the rest is
// ignored. No hexadecimal, inf or nan. Returns nullopt when no number can be
// read (the caller then keeps its previous value).
inline std::optional<double> scanFloat(std::string_view text) {
  // Inline for what every price and size on the wire is: digits with at
  // most one point and nothing else.
  const char* const end = text.data() + text.size();
  const char* point = nullptr;
  uint64_t digits = 0;
  for (const char* p = text.data(); p != end; ++p) {
    const auto d = static_cast<unsigned>(static_cast<unsigned char>(*p)) - unsigned{'0'};
    if (d < 10) {
      digits = digits * 10 + d;
    } else if (*p == '.' && point == nullptr) {
      point = p;
    } else {
      return text_detail::scanFloatGeneral(text);
    }
  }
  const size_t count = text.size() - (point != nullptr);
  if (count == 0 || count > 15) return text_detail::scanFloatGeneral(text);
  return text_detail::plainDecimal(digits,
                                   point != nullptr ? static_cast<size_t>(end - point - 1) : 0);
}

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
// The same text in a buffer of its own, for the order path, which writes
// it into the message and its log line without allocating.
struct DecimalText {
  explicit DecimalText(double v);
  std::string_view view() const { return {data, size}; }
  char data[400];
  size_t size = 0;
};

// A FIX UTCTimestamp (SendingTime, TransactTime): "YYYYMMDD-HH:MM:SS",
// optionally followed by '.' or ',' and one or more digits of a fraction of
// a second (digits past nanoseconds are dropped). Nothing may follow, and
// every component must be in range for its calendar date (leap years
// included). Instants the clock cannot represent fail too.
std::optional<Time> parseUTCTimestamp(std::string_view text);

// FIX SendingTime: UTC "YYYYMMDD-HH:MM:SS.sss", milliseconds truncated.
std::string formatSendingTime(Time t);
// The same text in a buffer of its own, for a caller that copies it on
// (the send path frames and logs without allocating for it).
struct SendingTimeText {
  char data[40];
  size_t size = 0;
  std::string_view view() const { return {data, size}; }
};
SendingTimeText sendingTimeText(Time t);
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
