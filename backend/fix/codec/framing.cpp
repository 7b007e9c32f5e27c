#include "fix/codec/framing.h"

#include <cstring>

#include "fix/base/text.h"
#include "fix/codec/byte_lanes.h"
#include "fix/codec/message.h"
#include "fix/codec/tags.h"

namespace fix {
namespace {

constexpr std::string_view kStart = "8=FIX";
constexpr std::string_view kTrailer =
    "\x01"
    "10=";

// data.find(kTrailer, from), sixteen positions at a time: each lane
// compares one candidate position with all four bytes of the trailer at
// once. std::string_view::find stops at every SOH (one every few bytes) for a
// memchr call and a compare; this walks the message in a few dozen
// instructions.
size_t findTrailer(std::string_view data, size_t from) {
  const char* const begin = data.data();
  const char* const end = begin + data.size();
  const char* p = begin + from;
  for (; end - p >= 19; p += 16) {
    const int lane = firstLane((loadLanes(p) == kSOH) & (loadLanes(p + 1) == '1') &
                               (loadLanes(p + 2) == '0') & (loadLanes(p + 3) == '='));
    if (lane >= 0) return static_cast<size_t>(p - begin) + static_cast<size_t>(lane);
  }
  for (; end - p >= 4; ++p) {
    if (p[0] == kSOH && p[1] == '1' && p[2] == '0' && p[3] == '=')
      return static_cast<size_t>(p - begin);
  }
  return std::string_view::npos;
}

}  // namespace

void splitFIXMessages(std::string_view data, std::vector<std::string_view>& out) {
  out.clear();
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t start = data.find(kStart, pos);
    if (start == std::string_view::npos) {
      out.push_back(data.substr(pos));
      return;
    }
    const size_t trailer = findTrailer(data, start);
    if (trailer == std::string_view::npos) {
      out.push_back(data.substr(start));
      return;
    }
    const size_t valueStart = trailer + kTrailer.size();
    const void* soh = std::memchr(data.data() + valueStart, kSOH, data.size() - valueStart);
    if (soh == nullptr) {
      out.push_back(data.substr(start));
      return;
    }
    const size_t end = static_cast<size_t>(static_cast<const char*>(soh) - data.data()) + 1;
    out.push_back(data.substr(start, end - start));
    pos = end;
  }
}

bool isCompleteMessage(std::string_view msg) {
  if (msg.empty() || msg.back() != kSOH) return false;
  const std::string_view body = msg.substr(0, msg.size() - 1);
  const size_t prev = body.rfind(kSOH);
  const std::string_view last = prev == std::string_view::npos ? body : body.substr(prev + 1);
  return last.starts_with("10=");
}

Result<void> validateChecksum(std::string_view msg) {
  const size_t pos = msg.rfind("10=");
  if (pos == std::string_view::npos) return fail("checksum tag (10) not found");
  std::string_view declared = msg.substr(pos + 3);
  if (const size_t soh = declared.find(kSOH); soh != std::string_view::npos)
    declared = declared.substr(0, soh);
  if (declared.size() != 3) return fail("invalid checksum format: {}", Escaped{declared});
  const auto value = parseInt64(declared);
  if (!value) return fail("invalid checksum value: {}", Escaped{declared});
  const int calculated = calculateChecksum(msg.substr(0, pos));
  if (*value != calculated) {
    return fail("checksum mismatch: declared={:03d}, calculated={:03d}", *value, calculated);
  }
  return {};
}

Result<void> validateBodyLength(std::string_view msg) {
  const std::string_view text = extractTag(msg, tag::BodyLength);
  if (text.empty()) return fail("body length tag (9) not found");
  const auto declared = parseInt64(text);
  if (!declared) return fail("invalid body length value: {}", Escaped{text});
  std::string startTag;
  startTag.reserve(text.size() + 3);
  startTag.append("9=").append(text).push_back(kSOH);
  const size_t bodyStart = msg.find(startTag);
  if (bodyStart == std::string_view::npos) return fail("could not find body start");
  const size_t checksumPos = msg.rfind("10=");
  if (checksumPos == std::string_view::npos)
    return fail("checksum tag not found for body length calculation");
  // Signed: a "10=" inside the BodyLength field itself lies before the body.
  const int64_t actual =
      static_cast<int64_t>(checksumPos) - static_cast<int64_t>(bodyStart + startTag.size());
  if (*declared != actual)
    return fail("body length mismatch: declared={}, actual={}", *declared, actual);
  return {};
}

Result<void> validateMessage(std::string_view msg) {
  if (auto r = validateChecksum(msg); !r)
    return fail(r.error().wrap("checksum validation failed: {}"));
  if (auto r = validateBodyLength(msg); !r)
    return fail(r.error().wrap("body length validation failed: {}"));
  return {};
}

}  // namespace fix
