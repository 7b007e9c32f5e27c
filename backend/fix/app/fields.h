// Reading inbound business messages field by field. FieldWalker visits the
// fields of a message in wire order, cutting at every SOH, for the repeating
// groups of market data that extractTag (first match only) cannot see.
// Views point into the message, which must outlive the walk; nothing is
// allocated. Pure; safe from any thread.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "fix/base/text.h"
#include "fix/codec/byte_lanes.h"
#include "fix/codec/message.h"

namespace fix {

// One field: the text before its first '=' and the text after it. A piece
// without '=' has an empty tag, so it matches no tag. `key` is the tag with
// its '=' as tag::key gives it, 0 for a tag of more than seven characters
// or a piece without '=': decoders switch on it instead of comparing the
// text with each tag they know.
struct Field {
  std::string_view tag;
  std::string_view value;
  uint64_t key = 0;
};

class FieldWalker {
 public:
  explicit FieldWalker(std::string_view msg) : msg_(msg) { loadWindow(0); }

  // The next field, or nullopt after the last one.
  std::optional<Field> next() {
    for (;;) {
      size_t end;  // the SOH after the field, or the end of the message
      if (sohLeft_ != 0) {
        end = base_ + static_cast<size_t>(std::countr_zero(sohLeft_));
        sohLeft_ &= sohLeft_ - 1;
      } else if (base_ + kWindow < msg_.size()) {
        prevEq_ = eq_;
        loadWindow(base_ + kWindow);
        continue;
      } else if (pos_ < msg_.size()) {
        end = msg_.size();  // a last field with no SOH
      } else {
        return std::nullopt;
      }
      const size_t start = pos_;
      pos_ = end + 1;
      if (start == end) continue;  // "||" or a leading SOH holds no field
      const size_t tagEnd = firstEq(start, end);
      const char* p = msg_.data() + start;
      if (tagEnd == end) return Field{{}, {p, end - start}};
      const size_t tagLen = tagEnd - start;
      return Field{{p, tagLen}, {p + tagLen + 1, end - tagEnd - 1}, tagKey(start, tagLen)};
    }
  }

 private:
  // The bytes are looked at 64 at a time, as a bit per byte for SOH and one
  // for '='. Fields are taken from the SOH bits in turn, so finding one does
  // not wait on the work done for the one before.
  static constexpr size_t kWindow = 64;

  void loadWindow(size_t base) {
    base_ = base;
    sohLeft_ = eq_ = 0;
    for (size_t k = 0; k < kWindow && base + k < msg_.size(); k += 16) {
      uint32_t soh = 0, eq = 0;
      lanesAt(base + k, soh, eq);
      sohLeft_ |= uint64_t{soh} << k;
      eq_ |= uint64_t{eq} << k;
    }
  }

  // Bit k of soh (eq) set when the byte at from + k is an SOH ('='), for
  // the sixteen bytes from `from` or as many as the message holds.
  void lanesAt(size_t from, uint32_t& soh, uint32_t& eq) const {
    const size_t left = msg_.size() - from;
    if (left >= 16) {
      const ByteLanes v = loadLanes(msg_.data() + from);
      soh = laneBits(v == kSOH);
      eq = laneBits(v == '=');
    } else if (msg_.size() >= 16) {
      // The last sixteen bytes, shifted so that bit 0 is `from`.
      const ByteLanes v = loadLanes(msg_.data() + msg_.size() - 16);
      soh = laneBits(v == kSOH) >> (16 - left);
      eq = laneBits(v == '=') >> (16 - left);
    } else {
      for (size_t k = 0; k < left; ++k) {
        soh |= uint32_t{msg_[from + k] == kSOH} << k;
        eq |= uint32_t{msg_[from + k] == '='} << k;
      }
    }
  }

  // The first '=' in [start, end), or end. The field ends in the window; it
  // may have started in the one before, or earlier still.
  size_t firstEq(size_t start, size_t end) const {
    if (start >= base_) {
      // countr_zero gives 64 for no bit, beyond any field in the window.
      const auto at = static_cast<size_t>(std::countr_zero(eq_ >> (start - base_)));
      return at < end - start ? start + at : end;
    }
    if (start + kWindow >= base_) {
      // Every '=' of the previous window from `start` on is the field's.
      if (const uint64_t eq = prevEq_ >> (start + kWindow - base_); eq != 0)
        return start + static_cast<size_t>(std::countr_zero(eq));
      const auto at = static_cast<size_t>(std::countr_zero(eq_));
      return at < end - base_ ? base_ + at : end;
    }
    return start + std::min(msg_.substr(start, end - start).find('='), end - start);
  }

  // The key of the tag of tagLen characters at `start`, followed by '='.
  uint64_t tagKey(size_t start, size_t tagLen) const {
    if (tagLen == 0 || tagLen > 7) return 0;
    const size_t left = msg_.size() - start;
    uint64_t word = 0;
    if (left >= 8) {
      std::memcpy(&word, msg_.data() + start, 8);
    } else if (msg_.size() >= 8) {
      // The last eight bytes, shifted so that byte 0 is `start`.
      std::memcpy(&word, msg_.data() + msg_.size() - 8, 8);
      word >>= 8 * (8 - left);
    } else {
      std::memcpy(&word, msg_.data() + start, left);
    }
    // The tag and its '=': the low tagLen + 1 bytes.
    return word & (~uint64_t{0} >> (8 * (7 - tagLen)));
  }

  std::string_view msg_;
  size_t pos_ = 0;  // where the next field starts
  // The window: bits for the bytes from base_ (a multiple of kWindow) on,
  // the SOHs not yet taken and every '='; and the '=' bits of the window
  // before.
  size_t base_ = 0;
  uint64_t sohLeft_ = 0;
  uint64_t eq_ = 0;
  uint64_t prevEq_ = 0;
};

// Reads text as scanf's %f would into target; when no number can be read
// the target keeps its value.
inline void scanFloatInto(std::string_view text, double& target) {
  if (auto v = scanFloat(text)) target = *v;
}

}  // namespace fix
