#include "fix/codec/framing.h"

#include <bit>
#include <cstdint>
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

// data.find(kTrailer, from), sixteen positions at a time: each lane asks
// whether an SOH there is followed by '1', which few fields but the
// CheckSum are, and only those positions are compared in full.
// std::string_view::find stops at every SOH (one every few bytes) for a
// memchr call and a compare; this walks the message in a few dozen
// instructions.
size_t findTrailer(std::string_view data, size_t from) {
  const char* const begin = data.data();
  const char* const end = begin + data.size();
  const auto isTrailer = [](const char* p) {
    return p[0] == kSOH && p[1] == '1' && p[2] == '0' && p[3] == '=';
  };
  const char* p = begin + from;
  for (; end - p >= 19; p += 16) {
    // Each candidate has its four bytes before `end`: p + 15 + 3 < end.
    for (uint32_t bits = laneBits((loadLanes(p) == kSOH) & (loadLanes(p + 1) == '1')); bits != 0;
         bits &= bits - 1) {
      const char* at = p + std::countr_zero(bits);
      if (isTrailer(at)) return static_cast<size_t>(at - begin);
    }
  }
  for (; end - p >= 4; ++p) {
    if (isTrailer(p)) return static_cast<size_t>(p - begin);
  }
  return std::string_view::npos;
}

// The first message start at or after pos. After a message, the next one
// usually starts right away.
size_t findStart(std::string_view data, size_t pos) {
  if (data.substr(pos).starts_with(kStart)) return pos;
  return data.find(kStart, pos);
}

// The position of the last "10=" in msg, or npos: where the CheckSum field
// is taken to begin by both tests.
size_t lastCheckSumTag(std::string_view msg) {
  for (size_t i = msg.size(); i >= 3; --i) {
    if (msg[i - 3] == '1' && msg[i - 2] == '0' && msg[i - 1] == '=') return i - 3;
  }
  return std::string_view::npos;
}

// The first occurrence of "9=<value>SOH" in msg, or npos, where the BodyLength
// field that extractTag read starts at fieldStart. That field is one when
// its value ends in an SOH, and none can begin inside a value that runs to
// the end: only the bytes before it can hold an earlier one.
size_t findBodyStartTag(std::string_view msg, size_t fieldStart, std::string_view value) {
  const auto isStartTag = [&](size_t i) {
    return msg.substr(i).starts_with("9=") && msg.substr(i + 2).starts_with(value) &&
           i + 2 + value.size() < msg.size() && msg[i + 2 + value.size()] == kSOH;
  };
  for (size_t i = msg.find('9'); i < fieldStart; i = msg.find('9', i + 1)) {
    if (isStartTag(i)) return i;
  }
  return isStartTag(fieldStart) ? fieldStart : std::string_view::npos;
}

Result<void> checksumTest(std::string_view msg, size_t pos) {
  if (pos == std::string_view::npos) return fail("checksum tag (10) not found");
  std::string_view declared = msg.substr(pos + 3);
  declared = declared.substr(0, findByte(declared, kSOH));
  if (declared.size() != 3) return fail("invalid checksum format: {}", Escaped{declared});
  const auto value = parseInt64(declared);
  if (!value) return fail("invalid checksum value: {}", Escaped{declared});
  const int calculated = calculateChecksum(msg.substr(0, pos));
  if (*value != calculated) {
    return fail("checksum mismatch: declared={:03d}, calculated={:03d}", *value, calculated);
  }
  return {};
}

Result<void> bodyLengthTest(std::string_view msg, size_t checksumPos) {
  const std::string_view text = extractTag(msg, tag::BodyLength);
  if (text.empty()) return fail("body length tag (9) not found");
  const auto declared = parseInt64(text);
  if (!declared) return fail("invalid body length value: {}", Escaped{text});
  const size_t fieldStart = static_cast<size_t>(text.data() - msg.data()) - 2;
  const size_t bodyStart = findBodyStartTag(msg, fieldStart, text);
  if (bodyStart == std::string_view::npos) return fail("could not find body start");
  if (checksumPos == std::string_view::npos)
    return fail("checksum tag not found for body length calculation");
  // Signed: a "10=" inside the BodyLength field itself lies before the body.
  const int64_t actual =
      static_cast<int64_t>(checksumPos) - static_cast<int64_t>(bodyStart + text.size() + 3);
  if (*declared != actual)
    return fail("body length mismatch: declared={}, actual={}", *declared, actual);
  return {};
}

// Whether both tests pass on a message of the usual shape: "8=" first,
// BodyLength second with no '9' before it, and the CheckSum's three digits
// at the end. It answers only what the tests would: anything else, and
// every failure, is left to them and their errors.
bool passesAsUsual(std::string_view msg, size_t checksumPos) {
  const char* const p = msg.data();
  const size_t n = msg.size();
  const auto digit = [&](size_t k) {
    return static_cast<uint32_t>(static_cast<unsigned char>(p[k]) - '0');
  };
  if (checksumPos == std::string_view::npos || n - checksumPos < 7 || p[checksumPos + 6] != kSOH)
    return false;
  const uint32_t c0 = digit(checksumPos + 3), c1 = digit(checksumPos + 4),
                 c2 = digit(checksumPos + 5);
  if ((c0 >= 10) | (c1 >= 10) | (c2 >= 10)) return false;
  if (n < 2 || p[0] != '8' || p[1] != '=') return false;
  const size_t firstSoh = findByte(msg, kSOH);
  // The BodyLength field: right after the first, which holds no '9'.
  const size_t valueStart = firstSoh + 3;
  if (valueStart >= n || p[firstSoh + 1] != '9' || p[firstSoh + 2] != '=' ||
      std::memchr(p, '9', firstSoh) != nullptr)
    return false;
  size_t valueEnd = valueStart;
  int64_t declared = 0;
  for (; valueEnd < n && valueEnd - valueStart < 18; ++valueEnd) {
    const uint32_t d = digit(valueEnd);
    if (d >= 10) break;
    declared = declared * 10 + d;
  }
  if (valueEnd == valueStart || valueEnd == n || p[valueEnd] != kSOH) return false;
  if (declared != static_cast<int64_t>(checksumPos) - static_cast<int64_t>(valueEnd + 1))
    return false;
  return static_cast<uint32_t>(c0 * 100 + c1 * 10 + c2) ==
         static_cast<uint32_t>(calculateChecksum(msg.substr(0, checksumPos)));
}

}  // namespace

void splitFIXMessages(std::string_view data, std::vector<std::string_view>& out) {
  out.clear();
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t start = findStart(data, pos);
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
    const size_t soh = valueStart + findByte(data.substr(valueStart), kSOH);
    if (soh == data.size()) {
      out.push_back(data.substr(start));
      return;
    }
    const size_t end = soh + 1;
    out.push_back(data.substr(start, end - start));
    pos = end;
  }
}

bool isCompleteMessage(std::string_view msg) {
  if (msg.empty() || msg.back() != kSOH) return false;
  // The last field starts after the SOH before the final one, or at 0.
  size_t last = msg.size() - 1;
  while (last > 0 && msg[last - 1] != kSOH) --last;
  return msg.substr(last).starts_with("10=");
}

Result<void> validateChecksum(std::string_view msg) {
  return checksumTest(msg, lastCheckSumTag(msg));
}

Result<void> validateBodyLength(std::string_view msg) {
  return bodyLengthTest(msg, lastCheckSumTag(msg));
}

Result<void> validateMessage(std::string_view msg) {
  const size_t checksumPos = lastCheckSumTag(msg);
  if (passesAsUsual(msg, checksumPos)) return {};
  if (auto r = checksumTest(msg, checksumPos); !r)
    return fail(r.error().wrap("checksum validation failed: {}"));
  if (auto r = bodyLengthTest(msg, checksumPos); !r)
    return fail(r.error().wrap("body length validation failed: {}"));
  return {};
}

}  // namespace fix
