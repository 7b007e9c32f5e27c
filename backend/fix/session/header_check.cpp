#include "fix/session/header_check.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "fix/base/text.h"
#include "fix/codec/message.h"
#include "fix/codec/message_view.h"
#include "fix/codec/tags.h"

namespace fix {
namespace {

// Every MsgType of FIX 4.4, session messages first.
constexpr std::string_view kSessionTypes[] = {"0", "1", "2", "3", "4", "5", "A"};
constexpr std::string_view kApplicationTypes[] = {
    "6",  "7",  "8",  "9",  "B",  "C",  "D",  "E",  "F",  "G",  "H",  "J",  "K",  "L",  "M",
    "N",  "P",  "Q",  "R",  "S",  "T",  "V",  "W",  "X",  "Y",  "Z",  "a",  "b",  "c",  "d",
    "e",  "f",  "g",  "h",  "i",  "j",  "k",  "l",  "m",  "n",  "o",  "p",  "q",  "r",  "s",
    "t",  "u",  "v",  "w",  "x",  "y",  "z",  "AA", "AB", "AC", "AD", "AE", "AF", "AG", "AH",
    "AI", "AJ", "AK", "AL", "AM", "AN", "AO", "AP", "AQ", "AR", "AS", "AT", "AU", "AV", "AW",
    "AX", "AY", "AZ", "BA", "BB", "BC", "BD", "BE", "BF", "BG", "BH",
};

// The kind of each one-character MsgType, looked up on every message
// instead of searching the lists.
constexpr std::array<MsgTypeKind, 128> kOneCharKinds = [] {
  std::array<MsgTypeKind, 128> kinds{};
  for (std::string_view t : kSessionTypes) {
    if (t.size() == 1) kinds[static_cast<unsigned char>(t[0])] = MsgTypeKind::kSession;
  }
  for (std::string_view t : kApplicationTypes) {
    if (t.size() == 1) kinds[static_cast<unsigned char>(t[0])] = MsgTypeKind::kApplication;
  }
  return kinds;
}();

// The tags of FIX 4.4's standard header and trailer, each of which a
// message holds once at most. The hops group's own fields (628-630) repeat
// legitimately and are left out.
constexpr int kHeaderTags[] = {8,  9,   35,  49,  56,  115, 128, 90,  91, 34,
                               50, 142, 57,  143, 116, 144, 129, 145, 43, 97,
                               52, 122, 212, 213, 347, 369, 627, 93,  89, 10};
// Bounds the tables indexed by tag. Every entry of kHeaderTags must lie below it, since
// bitset::set throws on a position out of range. Fields with larger tags are skipped by the scan,
// so neither a repeat nor an empty value is noticed there.
constexpr int kTagLimit = 1024;

// Each header tag's place in kHeaderTags plus one (0: not a header tag),
// so that the tags seen fit the bits of one word.
constexpr std::array<uint8_t, kTagLimit> kHeaderIndex = [] {
  std::array<uint8_t, kTagLimit> index{};
  for (size_t i = 0; i < std::size(kHeaderTags); ++i) {
    index[static_cast<size_t>(kHeaderTags[i])] = static_cast<uint8_t>(i + 1);
  }
  return index;
}();
static_assert(std::size(kHeaderTags) <= 32);

// A field's tag as a number below kTagLimit, or -1.
int smallTag(std::string_view tag) {
  // Four digits reach every tag below the limit and keep n from overflowing. "0035" yields 35,
  // while "1024" and "35a" yield -1.
  if (tag.empty() || tag.size() > 4) return -1;
  int n = 0;
  for (char c : tag) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n < kTagLimit ? n : -1;
}

// What one pass over the fields finds.
struct Scan {
  std::string_view beginString;
  int duplicate = -1;  // the first header tag met twice
  int empty = -1;      // the first tag without a value
  // The first occurrence of the fields checked, when present.
  std::optional<std::string_view> msgType, sender, target, seqNum, sendingTime, possDup,
      origSendingTime;
};

// The fields whose first value the scan keeps.
using Kept = std::optional<std::string_view> Scan::*;
// Maps a tag to the Scan member that keeps its value. A tag listed here must also be in
// kHeaderTags, because the scan leaves other tags before it gets to this table.
constexpr std::pair<int, Kept> kKept[] = {
    {35, &Scan::msgType},          {49, &Scan::sender},      {56, &Scan::target},
    {34, &Scan::seqNum},           {52, &Scan::sendingTime}, {43, &Scan::possDup},
    {122, &Scan::origSendingTime},
};

// Over the view's fields, not the bytes. A tag with leading zeros ("035")
// counts here as its number, as it always has for these checks.
Scan scan(const MessageView& msg) {
  Scan s;
  uint32_t seen = 0;  // bit i: kHeaderTags[i] met
  bool first = true;
  for (const MessageView::Field& f : msg.fields()) {
    const std::string_view value = msg.value(f);
    if (first) s.beginString = value;
    first = false;
    const int t =
        f.tag != MessageView::kNoTag ? (f.tag < kTagLimit ? f.tag : -1) : smallTag(msg.tagText(f));
    if (t < 0) continue;
    if (value.empty() && s.empty < 0) s.empty = t;
    const uint8_t header = kHeaderIndex[static_cast<size_t>(t)];
    if (header == 0) continue;
    const uint32_t bit = uint32_t{1} << (header - 1);
    if ((seen & bit) != 0) {
      if (s.duplicate < 0) s.duplicate = t;
      continue;
    }
    seen |= bit;
    for (const auto& [kept, field] : kKept) {
      if (kept == t) s.*field = value;
    }
  }
  return s;
}

// Tag numbers as the Reject's RefTagID names them.
std::string_view tagText(int t) {
  // Built once, on first use, and kept until the program ends. The views handed out therefore stay
  // valid in a HeaderProblem that outlives the check. t must lie in 0 to 1023, which holds for
  // what smallTag accepts.
  static const auto texts = [] {
    std::array<std::string, kTagLimit> a;
    for (int i = 0; i < kTagLimit; ++i) a[static_cast<size_t>(i)] = std::to_string(i);
    return a;
  }();
  return texts[static_cast<size_t>(t)];
}

// refTagID is stored as a view, so pass a tag constant or tagText(), never a temporary string.
HeaderProblem reject(SessionRejectReason reason, std::string_view refTagID, std::string text,
                     std::string detail,
                     HeaderProblem::Answer answer = HeaderProblem::Answer::kReject) {
  return HeaderProblem{.answer = answer,
                       .reason = reason,
                       .refTagID = refTagID,
                       .text = std::move(text),
                       .detail = std::move(detail)};
}

HeaderProblem logout(std::string_view tag, std::string text, std::string detail) {
  return HeaderProblem{.answer = HeaderProblem::Answer::kLogout,
                       .refTagID = tag,
                       .text = std::move(text),
                       .detail = std::move(detail)};
}

}  // namespace

MsgTypeKind msgTypeKind(std::string_view msgType) {
  if (msgType.size() == 1 && static_cast<unsigned char>(msgType[0]) < kOneCharKinds.size()) {
    return kOneCharKinds[static_cast<unsigned char>(msgType[0])];
  }
  if (std::find(std::begin(kSessionTypes), std::end(kSessionTypes), msgType) !=
      std::end(kSessionTypes)) {
    return MsgTypeKind::kSession;
  }
  if (std::find(std::begin(kApplicationTypes), std::end(kApplicationTypes), msgType) !=
      std::end(kApplicationTypes)) {
    return MsgTypeKind::kApplication;
  }
  return MsgTypeKind::kUndefined;
}

std::optional<HeaderProblem> checkHeader(const MessageView& msg, const HeaderRules& rules) {
  using Answer = HeaderProblem::Answer;
  using R = SessionRejectReason;
  const Scan s = scan(msg);
  if (s.beginString != rules.beginString) {
    return logout(
        tag::BeginString, fmt::format("Incorrect BeginString, expected {}", rules.beginString),
        fmt::format("BeginString {} is not {}", Escaped{s.beginString}, rules.beginString));
  }
  // FIX cannot reject a message it cannot number.
  if (!s.seqNum || s.seqNum->empty()) {
    return logout(tag::MsgSeqNum, "MsgSeqNum (34) missing", "MsgSeqNum (34) missing");
  }
  if (!parseInt64(*s.seqNum)) {
    return logout(tag::MsgSeqNum, "MsgSeqNum (34) is not a number",
                  fmt::format("MsgSeqNum (34) is not a number: {}", Escaped{*s.seqNum}));
  }
  if (s.duplicate >= 0) {
    return reject(R::kTagAppearsMoreThanOnce, tagText(s.duplicate), "Tag appears more than once",
                  fmt::format("header tag {} appears more than once", s.duplicate));
  }
  if (s.empty >= 0) {
    return reject(R::kTagWithoutValue, tagText(s.empty), "Tag specified without a value",
                  fmt::format("tag {} has no value", s.empty));
  }
  const std::pair<const std::optional<std::string_view>*, std::string_view> required[] = {
      {&s.msgType, tag::MsgType},
      {&s.sender, tag::SenderCompID},
      {&s.target, tag::TargetCompID},
      {&s.sendingTime, tag::SendingTime},
  };
  for (const auto& [field, t] : required) {
    if (!*field) {
      return reject(R::kRequiredTagMissing, t, "Required tag missing",
                    fmt::format("required tag {} missing", t));
    }
  }
  if (!rules.msgTypeTaken && msgTypeKind(*s.msgType) == MsgTypeKind::kUndefined) {
    return reject(R::kInvalidMsgType, tag::MsgType, "Invalid MsgType",
                  fmt::format("invalid MsgType {}", Escaped{*s.msgType}));
  }
  if (s.possDup == "Y" && !s.origSendingTime) {
    return reject(R::kRequiredTagMissing, tag::OrigSendingTime, "Required tag missing",
                  "PossDupFlag=Y without OrigSendingTime (122)");
  }
  // The times are read only when something is checked against them.
  if (!s.origSendingTime && rules.maxLatency.count() == 0) return std::nullopt;
  const std::optional<Time> sent = parseUTCTimestamp(*s.sendingTime);
  if (!sent) {
    return reject(R::kIncorrectDataFormat, tag::SendingTime, "Incorrect data format for value",
                  fmt::format("SendingTime {} is not a UTC timestamp", Escaped{*s.sendingTime}));
  }
  if (s.origSendingTime) {
    const std::optional<Time> orig = parseUTCTimestamp(*s.origSendingTime);
    if (!orig) {
      return reject(
          R::kIncorrectDataFormat, tag::OrigSendingTime, "Incorrect data format for value",
          fmt::format("OrigSendingTime {} is not a UTC timestamp", Escaped{*s.origSendingTime}));
    }
    if (*orig > *sent) {
      return reject(R::kSendingTimeAccuracy, tag::OrigSendingTime,
                    "OrigSendingTime later than SendingTime",
                    fmt::format("OrigSendingTime {} is later than SendingTime {}",
                                Escaped{*s.origSendingTime}, Escaped{*s.sendingTime}));
    }
  }
  if (rules.maxLatency.count() > 0) {
    // In whole seconds: the two instants may lie centuries apart, beyond
    // what a difference in nanoseconds holds.
    using std::chrono::seconds;
    const auto secs = [](Time t) {
      return std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
    };
    const int64_t off = secs(*sent) > secs(rules.now) ? secs(*sent) - secs(rules.now)
                                                      : secs(rules.now) - secs(*sent);
    if (off > rules.maxLatency.count()) {
      return reject(R::kSendingTimeAccuracy, tag::SendingTime, "SendingTime accuracy problem",
                    fmt::format("SendingTime {} is {} s from our clock (max_latency {} s)",
                                Escaped{*s.sendingTime}, off, rules.maxLatency.count()),
                    Answer::kRejectAndLogout);
    }
  }
  return std::nullopt;
}

}  // namespace fix
