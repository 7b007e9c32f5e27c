// Writing FIX literals in tests: "35=0|49=X|" with '|' standing for SOH.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace fix::testing {

// The text with every '|' replaced by SOH (0x01).
inline std::string soh(std::string_view text) {
  std::string out(text);
  std::ranges::replace(out, '|', '\x01');
  return out;
}

// The text with every SOH shown as '|', for readable failure output.
inline std::string bars(std::string_view text) {
  std::string out(text);
  std::ranges::replace(out, '\x01', '|');
  return out;
}

// The fields of a message, each without its SOH ("8=FIX.4.4", "9=65", ...).
inline std::vector<std::string> splitFields(std::string_view msg) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < msg.size(); ++i) {
    if (msg[i] == '\x01') {
      out.emplace_back(msg.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < msg.size()) out.emplace_back(msg.substr(start));
  return out;
}

// The fields after the standard header (8, 9, 35, 49, 56, 34, 52) and before
// the CheckSum, for a message with no optional header fields.
inline std::vector<std::string> bodyFields(std::string_view msg) {
  auto fields = splitFields(msg);
  if (fields.size() < 8) return {};
  return {fields.begin() + 7, fields.end() - 1};
}

}  // namespace fix::testing
