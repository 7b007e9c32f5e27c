// Reading inbound business messages field by field. FieldWalker visits the
// fields of a message in wire order, cutting at every SOH, for the repeating
// groups of market data that extractTag (first match only) cannot see.
// Views point into the message, which must outlive the walk; nothing is
// allocated. Pure; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "fix/base/text.h"
#include "fix/codec/byte_lanes.h"
#include "fix/codec/message.h"

namespace fix {

// One field: the text before its first '=' and the text after it. A piece
// without '=' has an empty tag, so it matches no tag.
struct Field {
  std::string_view tag;
  std::string_view value;
};

class FieldWalker {
 public:
  explicit FieldWalker(std::string_view msg) : rest_(msg) {}

  // The next field, or nullopt after the last one.
  std::optional<Field> next() {
    while (!rest_.empty()) {
      const size_t len = sohOrEnd(rest_);
      const std::string_view piece = rest_.substr(0, len);
      rest_.remove_prefix(len < rest_.size() ? len + 1 : len);
      if (piece.empty()) continue;  // "||" or a trailing SOH holds no field
      size_t tagLen = 0;
      while (tagLen < piece.size() && piece[tagLen] != '=') ++tagLen;  // tags are short
      if (tagLen == piece.size()) return Field{{}, piece};
      return Field{piece.substr(0, tagLen), piece.substr(tagLen + 1)};
    }
    return std::nullopt;
  }

 private:
  // Position of the first SOH in s, or s.size().
  static size_t sohOrEnd(std::string_view s) {
    size_t i = 0;
    for (; i + 16 <= s.size(); i += 16) {
      const int lane = firstLane(loadLanes(s.data() + i) == kSOH);
      if (lane >= 0) return i + static_cast<size_t>(lane);
    }
    while (i < s.size() && s[i] != kSOH) ++i;
    return i;
  }

  std::string_view rest_;
};

// Reads text as scanf's %f would into target; when no number can be read
// the target keeps its value.
inline void scanFloatInto(std::string_view text, double& target) {
  if (auto v = scanFloat(text)) target = *v;
}

}  // namespace fix
