#include "fix/codec/message_view.h"

#include <algorithm>

#include "fix/codec/byte_lanes.h"
#include "fix/codec/message.h"

namespace fix {

void MessageView::parse(std::string_view msg) {
  msg_ = msg;
  count_ = 0;
  first_.fill(-1);
  const char* const b = msg.data();
  const size_t n = msg.size();
  size_t pos = 0;  // where the next field starts
  while (pos < n) {
    // The tag: a few digits, read as they are met.
    size_t p = pos;
    uint32_t number = 0;
    while (p < n && p - pos < 10 && static_cast<unsigned char>(b[p] - '0') < 10) {
      number = number * 10 + static_cast<uint32_t>(b[p] - '0');
      ++p;
    }
    const size_t digits = p - pos;
    int32_t tag = kNoTag;
    if (p < n && b[p] == '=' && digits > 0 && digits < 10 && (b[pos] != '0' || digits == 1)) {
      tag = static_cast<int32_t>(number);
    } else {
      // Not a number as FIX writes one: the field's tag is whatever text
      // comes before its '='; without one there is no field.
      while (p < n && b[p] != '=' && b[p] != kSOH) ++p;
      if (p == n || b[p] == kSOH) {
        pos = p + 1;
        continue;
      }
    }
    const size_t valueStart = p + 1;
    const size_t end = valueStart + findByte(msg.substr(valueStart), kSOH);
    add(Field{.tag = tag,
              .tagLength = static_cast<uint32_t>(p - pos),
              .offset = static_cast<uint32_t>(valueStart),
              .length = static_cast<uint32_t>(end - valueStart)});
    pos = end + 1;
  }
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
