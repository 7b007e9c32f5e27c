#include "fix/codec/message_view.h"

#include <algorithm>
#include <bit>

#include "fix/codec/byte_lanes.h"
#include "fix/codec/message.h"

namespace fix {

namespace {

// The tag of the `count` characters at p: its number when they are a tag
// as FIX writes one (one to nine digits, no leading zero), else kNoTag.
int32_t tagNumber(const char* p, size_t count) {
  // Nearly every tag has one to three digits: those are read without a
  // loop, their digits checked together.
  const auto digit = [&](size_t k) {
    return static_cast<uint32_t>(static_cast<unsigned char>(p[k]) - '0');
  };
  switch (count) {
    case 1: {
      const uint32_t a = digit(0);
      return a < 10 ? static_cast<int32_t>(a) : MessageView::kNoTag;
    }
    case 2: {
      const uint32_t a = digit(0), b = digit(1);
      return (a - 1 < 9) & (b < 10) ? static_cast<int32_t>(a * 10 + b) : MessageView::kNoTag;
    }
    case 3: {
      const uint32_t a = digit(0), b = digit(1), c = digit(2);
      return (a - 1 < 9) & (b < 10) & (c < 10) ? static_cast<int32_t>(a * 100 + b * 10 + c)
                                               : MessageView::kNoTag;
    }
    default:
      break;
  }
  if (count == 0 || count > 9 || p[0] == '0') return MessageView::kNoTag;
  uint32_t n = 0;
  for (size_t k = 0; k < count; ++k) {
    const uint32_t d = digit(k);
    if (d >= 10) return MessageView::kNoTag;
    n = n * 10 + d;
  }
  return static_cast<int32_t>(n);
}

// Bit k of soh (eq) set when the byte at from + k is an SOH ('='), for the
// sixteen bytes from `from` or as many as the message holds.
void lanesAt(std::string_view msg, size_t from, uint32_t& soh, uint32_t& eq) {
  const size_t left = msg.size() - from;
  if (left >= 16) {
    const ByteLanes v = loadLanes(msg.data() + from);
    soh = laneBits(v == kSOH);
    eq = laneBits(v == '=');
  } else if (msg.size() >= 16) {
    // The last sixteen bytes, shifted so that bit 0 is `from`.
    const ByteLanes v = loadLanes(msg.data() + msg.size() - 16);
    soh = laneBits(v == kSOH) >> (16 - left);
    eq = laneBits(v == '=') >> (16 - left);
  } else {
    soh = eq = 0;
    for (size_t k = 0; k < left; ++k) {
      soh |= uint32_t{msg[from + k] == kSOH} << k;
      eq |= uint32_t{msg[from + k] == '='} << k;
    }
  }
}

// The lowest set bit of `bits` at or above `lo` (below 64) as a position
// from `base`, or none.
size_t firstFrom(uint64_t bits, size_t lo, size_t base, size_t none) {
  bits &= ~uint64_t{0} << lo;
  return bits == 0 ? none : base + static_cast<size_t>(std::countr_zero(bits));
}

}  // namespace

void MessageView::parse(std::string_view msg) {
  msg_ = msg;
  count_ = 0;
  first_.fill(-1);
  // The bytes are looked at 64 at a time, as a bit per byte for SOH and one
  // for '='. Each field ends at the next SOH bit and its tag at the first
  // '=' bit after its start: finding a field does not wait on reading the
  // one before, so the fields of a window are cut in parallel.
  constexpr size_t kNone = ~size_t{0};
  const size_t n = msg.size();
  size_t start = 0;   // where the current field starts
  size_t eq = kNone;  // its first '=', once seen
  const auto field = [&](size_t end) {
    // Text without '=' (an empty piece among them) holds no field.
    if (eq != kNone) {
      add(Field{.tag = tagNumber(msg.data() + start, eq - start),
                .tagLength = static_cast<uint32_t>(eq - start),
                .offset = static_cast<uint32_t>(eq + 1),
                .length = static_cast<uint32_t>(end - eq - 1)});
    }
    start = end + 1;
    eq = kNone;
  };
  for (size_t base = 0; base < n; base += 64) {
    uint64_t soh = 0, eqs = 0;
    for (size_t k = 0; k < 64 && base + k < n; k += 16) {
      uint32_t s = 0, e = 0;
      lanesAt(msg, base + k, s, e);
      soh |= uint64_t{s} << k;
      eqs |= uint64_t{e} << k;
    }
    for (; soh != 0; soh &= soh - 1) {
      const size_t end = base + static_cast<size_t>(std::countr_zero(soh));
      // The field's '=' lies before its SOH, and in this window unless seen.
      if (eq == kNone) {
        eq = firstFrom(eqs & ((uint64_t{1} << (end - base)) - 1), start > base ? start - base : 0,
                       base, kNone);
      }
      field(end);
    }
    if (eq == kNone && start < base + 64)
      eq = firstFrom(eqs, start > base ? start - base : 0, base, kNone);
  }
  if (start < n) field(n);  // a last field with no SOH
}

void MessageView::grow() {
  if (fields_ == inline_) spill_.assign(inline_, inline_ + count_);
  spill_.resize(capacity_ * 2);
  fields_ = spill_.data();
  capacity_ = spill_.size();
}

const MessageView::Field* MessageView::find(int tag) const {
  if (tag < 0) return nullptr;
  if (tag < kSlotLimit) {
    if (const uint8_t slot = kSlotOf[static_cast<size_t>(tag)]; slot != 0) {
      const int32_t at = first_[slot];
      return at < 0 ? nullptr : &fields_[at];
    }
  }
  const Field* const end = fields_ + count_;
  const Field* f = std::find_if(static_cast<const Field*>(fields_), end,
                                [tag](const Field& x) { return x.tag == tag; });
  return f == end ? nullptr : f;
}

bool MessageView::contains(tag::Tag t, std::string_view value) const {
  const int tag = tag::number(t);
  if (tag < 0) return false;
  for (const Field& f : fields()) {
    // The bytes from the value on, so that a value holding an SOH is
    // matched across fields as the byte search matches it.
    if (f.tag == tag && msg_.size() - f.offset > value.size() &&
        msg_.substr(f.offset).starts_with(value) && msg_[f.offset + value.size()] == kSOH) {
      return true;
    }
  }
  return false;
}

}  // namespace fix
