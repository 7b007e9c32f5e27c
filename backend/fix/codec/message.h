// Building outgoing tag=value messages and finding fields in a message. All
// functions are pure and safe from any thread. Field matching is tied to the
// start of a field (position 0 or right after an SOH), so tag 1 never
// matches inside 31= or 721=.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace fix {

inline constexpr char kSOH = '\x01';

// "8=<beginString>|9=<len(body)>|<body>10=<checksum>|" with the checksum of
// everything before the trailer. The body is used as given.
std::string buildMessage(std::string_view beginString, std::string_view body);
// The same with the body given in parts, joined in order: the message is
// built in one allocation, without a copy of the body of its own.
std::string buildMessage(std::string_view beginString,
                         std::initializer_list<std::string_view> body);

// Sum of the bytes, modulo 256.
int calculateChecksum(std::string_view msg);

// The value of the first field with this tag (up to the next SOH or the end
// of msg), or an empty view when there is none. The view points into msg.
std::string_view extractTag(std::string_view msg, std::string_view tag);

// Whether "<tag>=<value>SOH" occurs at the start of a field.
bool containsTag(std::string_view msg, std::string_view tag, std::string_view value);

// The display form of received text in log lines, so that no received
// value can start a line of its own or reach the terminal as a control
// sequence: printable ASCII and valid UTF-8 are shown as they are; each
// other control character as an escape, "\x0A" for a C0 byte or DEL,
// "\u009B" for a C1 character; each byte that is not part of valid UTF-8 as
// U+FFFD.
void appendEscaped(std::string& out, std::string_view text);
// Whether text is shown as it is (nothing to escape).
bool shownAsIs(std::string_view text);

// A received value in a log line, shown in its display form:
// logf("... Text={}", Escaped{text}). Text shown as it is is copied without
// allocating.
struct Escaped {
  std::string_view text;
};

// The display form of a whole message: each SOH as '|', everything else as
// appendEscaped shows it.
std::string formatFIXMessage(std::string_view msg);
// The same, appended to out.
void appendFIXMessage(std::string& out, std::string_view msg);

}  // namespace fix

// "{}" copies the text straight to the output; a width or an alignment
// ("{:>6}") goes through the string formatter.
template <>
struct fmt::formatter<fix::Escaped> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    plain_ = ctx.begin() == ctx.end() || *ctx.begin() == '}';
    return plain_ ? ctx.begin() : inner_.parse(ctx);
  }
  template <typename Context>
  auto format(fix::Escaped value, Context& ctx) const {
    std::string shown;
    std::string_view text = value.text;
    if (!fix::shownAsIs(text)) {
      fix::appendEscaped(shown, text);
      text = shown;
    }
    if (plain_) return std::copy(text.begin(), text.end(), ctx.out());
    return inner_.format(text, ctx);
  }

 private:
  bool plain_ = true;
  fmt::formatter<std::string_view> inner_;
};
