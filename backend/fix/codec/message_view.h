// MessageView: the fields of one received message, found in one pass over
// its bytes. Each field is kept as its tag's number and where its value
// lies, and the standard header's fields are picked out on the way, so the
// session's checks, its sequence rules, the dispatch and the decoders all
// read that one pass instead of scanning the bytes again.
//
// Lookups answer as extractTag and containsTag (message.h) do: a field is
// the text from a field start (the message's start or the byte after an
// SOH) up to the next SOH or the end of the message, its tag the text
// before its first '='. A tag answers for its number only when it is
// written as FIX writes one (decimal, no leading zero): "035=" or "3a="
// never answer for 35. Text with no '=' holds no field.
//
// Threading: one thread at a time. The view points into the message, which
// must outlive its use. A reader keeps one view and parses each message
// into it: the field array grows to the largest message seen and is reused,
// so past the first messages nothing is allocated.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fix/codec/tags.h"

namespace fix {

class MessageView {
 public:
  // A tag that is not a number as FIX writes one.
  static constexpr int32_t kNoTag = -1;

  struct Field {
    int32_t tag = kNoTag;
    uint32_t tagLength = 0;  // the text before '=', whatever it is
    uint32_t offset = 0;     // of the value in the message
    uint32_t length = 0;     // of the value
  };

  MessageView() = default;
  explicit MessageView(std::string_view msg) { parse(msg); }
  // The field array may live inside the view: copies would point into it.
  MessageView(const MessageView&) = delete;
  MessageView& operator=(const MessageView&) = delete;

  // Forgets the previous message and records every field of msg (at most
  // 4 GiB: offsets are 32-bit).
  void parse(std::string_view msg);

  std::string_view message() const { return msg_; }
  // Every field in wire order.
  std::span<const Field> fields() const { return {fields_, count_}; }
  std::string_view value(const Field& f) const { return msg_.substr(f.offset, f.length); }
  // The text before the field's '=': for a tag that is not a plain number.
  std::string_view tagText(const Field& f) const {
    return msg_.substr(f.offset - 1 - f.tagLength, f.tagLength);
  }

  // The first field with this tag, or null.
  const Field* find(int tag) const;
  const Field* find(tag::Tag t) const { return find(tag::number(t)); }
  bool has(tag::Tag t) const { return find(t) != nullptr; }
  // The first value with this tag, or an empty view when there is none:
  // extractTag's answer.
  std::string_view get(int tag) const {
    const Field* f = find(tag);
    return f ? value(*f) : std::string_view();
  }
  std::string_view get(tag::Tag t) const { return get(tag::number(t)); }
  // Whether "<tag>=<value>SOH" starts at a field start: containsTag's
  // answer. Any field with the tag may match, not only the first; a value
  // that runs to the end of the message without an SOH does not.
  bool contains(tag::Tag t, std::string_view value) const;

 private:
  // The header fields looked up on every message: their first occurrence
  // is noted during the pass. Slot 0 is for every other tag and is never
  // read.
  static constexpr int kSlotTags[] = {0, 8, 9, 10, 34, 35, 43, 49, 52, 56, 97, 122, 123};
  static constexpr int kSlotLimit = 128;  // every tag of a slot is below it
  static constexpr size_t kSlots = std::size(kSlotTags);
  static constexpr std::array<uint8_t, kSlotLimit> kSlotOf = [] {
    std::array<uint8_t, kSlotLimit> a{};
    for (size_t s = 1; s < kSlots; ++s)
      a[static_cast<size_t>(kSlotTags[s])] = static_cast<uint8_t>(s);
    return a;
  }();

  void add(const Field& f) {
    if (count_ == capacity_) grow();
    if (static_cast<uint32_t>(f.tag) < kSlotLimit) {
      int32_t& first = first_[kSlotOf[static_cast<size_t>(f.tag)]];
      if (first < 0) first = static_cast<int32_t>(count_);
    }
    fields_[count_++] = f;
  }
  void grow();

  static constexpr size_t kInline = 48;
  std::string_view msg_;
  Field* fields_ = inline_;
  size_t count_ = 0;
  size_t capacity_ = kInline;
  std::array<int32_t, kSlots> first_{};
  Field inline_[kInline];
  std::vector<Field> spill_;  // the fields, once more than kInline
};

}  // namespace fix
