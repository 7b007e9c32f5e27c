// Writing FIX literals in tests: "35=0|49=X|" with '|' standing for SOH.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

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

}  // namespace fix::testing
