#include "fix/base/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace fix {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads `n` decimal digits at text[pos], or nullopt.
std::optional<int> digitsAt(std::string_view text, size_t pos, size_t n) {
  if (pos + n > text.size()) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// Whether a decimal number with this mantissa ("12.5", ".005") and exponent
// part ("", "e-7") is below one in magnitude, judged by the place of its
// first nonzero digit. Only asked for numbers beyond the double range, which
// are either huge or tiny, never close to one.
bool belowOne(std::string_view mantissa, std::string_view exponent) {
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  const size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return true;  // all zeros
  // Decimal exponent of the first nonzero digit: digits before the point
  // count up from 0, those after it down from -1.
  const int64_t lead = first < point ? static_cast<int64_t>(point - first - 1)
                                     : -static_cast<int64_t>(first - point);
  const int64_t exp = exponent.empty() ? 0 : parseInt64Clamped(exponent.substr(1));
  // Either term can sit at an int64 limit; the exponent decides then.
  if (exp >= std::numeric_limits<int64_t>::max() / 2) return false;
  if (exp <= std::numeric_limits<int64_t>::min() / 2) return true;
  return lead + exp < 0;
}

void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

std::optional<int64_t> text_detail::parseInt64General(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  // Accumulate negatively so INT64_MIN parses.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < text.size(); ++i) {
    if (!isDigit(text[i])) return std::nullopt;
    int digit = text[i] - '0';
    if (value < kMin / 10 || value * 10 < kMin + digit) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

int64_t parseInt64Clamped(std::string_view text) {
  if (auto v = parseInt64(text)) return *v;
  // Distinguish "too large" from "not a number": same syntax, out of range.
  size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (i == text.size()) return 0;
  for (size_t j = i; j < text.size(); ++j) {
    if (!isDigit(text[j])) return 0;
  }
  return text[0] == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

char* formatFixed5Short(double v, char* out) {
  if (!std::isfinite(v)) return nullptr;
  const double a = std::fabs(v);
  if (a >= 1e6) return nullptr;
  // y is within half an ulp (below 2^-16 here) of the exact a * 10^5, so
  // away from .5 it rounds the same way; near .5 the exact value decides.
  const double y = a * 1e5;
  const double whole = std::floor(y);
  const double frac = y - whole;
  if (std::fabs(frac - 0.5) < 1e-3) return nullptr;
  uint64_t n = static_cast<uint64_t>(whole) + (frac > 0.5 ? 1 : 0);
  if (std::signbit(v)) *out++ = '-';  // printf keeps the sign of -0.00000
  uint64_t units = n / 100000;
  uint64_t decimals = n % 100000;
  char digits[8];
  int len = 0;
  do {
    digits[len++] = static_cast<char>('0' + units % 10);
    units /= 10;
  } while (units > 0);
  while (len > 0) *out++ = digits[--len];
  *out++ = '.';
  for (int i = 4; i >= 0; --i) {
    out[i] = static_cast<char>('0' + decimals % 10);
    decimals /= 10;
  }
  return out + 5;
}

std::optional<double> text_detail::scanFloatGeneral(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const size_t numStart = i;
  // The digits are gathered as they are counted, for the short path below.
  size_t digits = 0, fractionDigits = 0;
  uint64_t mantissa = 0;
  for (; i < text.size() && isDigit(text[i]); ++i, ++digits) {
    mantissa = mantissa * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (; i < text.size() && isDigit(text[i]); ++i, ++digits, ++fractionDigits) {
      mantissa = mantissa * 10 + static_cast<uint64_t>(text[i] - '0');
    }
  }
  if (digits == 0) return std::nullopt;
  const size_t mantissaEnd = i;
  size_t end = i;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    size_t expDigits = 0;
    while (j < text.size() && isDigit(text[j])) ++j, ++expDigits;
    if (expDigits > 0) end = j;  // "1e" reads as 1, like strtod
  }
  if (end == mantissaEnd && digits <= 15) {
    // A plain decimal followed by other text. (The mantissa may have wrapped
    // for longer texts; it is used only here.)
    const double value = text_detail::plainDecimal(mantissa, fractionDigits);
    return negative ? -value : value;
  }
  double value = 0;
  const auto [ptr, ec] =
      std::from_chars(text.data() + numStart, text.data() + end, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves value untouched on range errors; scanf gives inf or 0.
    value = belowOne(text.substr(numStart, mantissaEnd - numStart),
                     text.substr(mantissaEnd, end - mantissaEnd))
                ? 0.0
                : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  (void)ptr;
  return negative ? -value : value;
}

DecimalText::DecimalText(double v) {
  // Fixed notation with no precision given is the shortest round trip. The
  // longest finite double in fixed notation is about 330 chars.
  auto [end, ec] = std::to_chars(data, data + sizeof data, v, std::chars_format::fixed);
  if (ec != std::errc()) end = fmt::format_to_n(data, sizeof data, "{}", v).out;
  size = static_cast<size_t>(end - data);
}

std::string formatDecimal(double v) { return std::string(DecimalText(v).view()); }

std::optional<Time> parseUTCTimestamp(std::string_view text) {
  using namespace std::chrono;
  if (text.size() < 17 || text[8] != '-' || text[11] != ':' || text[14] != ':') return std::nullopt;
  const auto y = digitsAt(text, 0, 4), mo = digitsAt(text, 4, 2), d = digitsAt(text, 6, 2);
  const auto h = digitsAt(text, 9, 2), mi = digitsAt(text, 12, 2), sec = digitsAt(text, 15, 2);
  if (!y || !mo || !d || !h || !mi || !sec) return std::nullopt;
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                            day{static_cast<unsigned>(*d)}};
  if (!date.ok() || *h > 23 || *mi > 59 || *sec > 59) return std::nullopt;

  int64_t nanos = 0;
  if (text.size() > 17) {
    if ((text[17] != '.' && text[17] != ',') || text.size() == 18) return std::nullopt;
    int64_t scale = 100'000'000;
    for (size_t i = 18; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      nanos += (text[i] - '0') * scale;
      scale /= 10;
    }
  }

  const int64_t secs = int64_t{sys_days(date).time_since_epoch().count()} * 86400 +
                       int64_t{*h} * 3600 + int64_t{*mi} * 60 + *sec;
  constexpr int64_t kLimit = duration_cast<seconds>(Time::duration::max()).count();
  if (secs >= kLimit || secs <= -kLimit) return std::nullopt;
  return Time(duration_cast<Time::duration>(seconds(secs) + nanoseconds(nanos)));
}

SendingTimeText sendingTimeText(Time t) {
  using namespace std::chrono;
  // duration_cast cuts toward the epoch: an instant before 1970 is cut up.
  const sys_time<milliseconds> ms{duration_cast<milliseconds>(t.time_since_epoch())};
  const sys_days day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss time{ms - day};
  SendingTimeText out;
  char* p = out.data;
  const int year = static_cast<int>(date.year());
  if (year >= 0 && year <= 9999) {
    put2(p, static_cast<unsigned>(year / 100));
    put2(p + 2, static_cast<unsigned>(year % 100));
    p += 4;
  } else {
    p += std::snprintf(p, 8, "%04d", year);
  }
  // MMDD-HH:MM:SS.sss
  put2(p, static_cast<unsigned>(date.month()));
  put2(p + 2, static_cast<unsigned>(date.day()));
  p[4] = '-';
  put2(p + 5, static_cast<unsigned>(time.hours().count()));
  p[7] = ':';
  put2(p + 8, static_cast<unsigned>(time.minutes().count()));
  p[10] = ':';
  put2(p + 11, static_cast<unsigned>(time.seconds().count()));
  p[13] = '.';
  const auto milli = static_cast<unsigned>(time.subseconds().count());
  p[14] = static_cast<char>('0' + milli / 100);
  p[15] = static_cast<char>('0' + milli / 10 % 10);
  p[16] = static_cast<char>('0' + milli % 10);
  out.size = static_cast<size_t>(p + 17 - out.data);
  return out;
}

std::string formatSendingTime(Time t) { return std::string(sendingTimeText(t).view()); }

std::string formatRFC3339(Time t) {
  if (t == kZeroTime) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09ld", frac);
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    out += buf;
  }
  return out;
}

int64_t unixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace fix
