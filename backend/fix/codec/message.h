// Building outgoing tag=value messages and finding fields in a message. All
// functions are pure and safe from any thread. Field matching is tied to the
// start of a field (position 0 or right after an SOH), so tag 1 never
// matches inside 31= or 721=.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fix {

inline constexpr char kSOH = '\x01';

// "8=<beginString>|9=<len(body)>|<body>10=<checksum>|" with the checksum of
// everything before the trailer. The body is used as given.
std::string buildMessage(std::string_view beginString, std::string_view body);

// Sum of the bytes, modulo 256.
int calculateChecksum(std::string_view msg);

// The value of the first field with this tag (up to the next SOH or the end
// of msg), or an empty view when there is none. The view points into msg.
std::string_view extractTag(std::string_view msg, std::string_view tag);

// Whether "<tag>=<value>SOH" occurs at the start of a field.
bool containsTag(std::string_view msg, std::string_view tag, std::string_view value);

// The display form for log lines: each SOH as '|', invalid UTF-8 bytes as U+FFFD.
std::string formatFIXMessage(std::string_view msg);
// The same, appended to out.
void appendFIXMessage(std::string& out, std::string_view msg);

}  // namespace fix
