#include "fix/codec/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "fix/codec/byte_lanes.h"

namespace fix {
namespace {

// Whether s starts with prefix (both at least prefix.size() long): tags are
// a few bytes, shorter than a call to memcmp.
bool startsWith(const char* s, std::string_view prefix) {
  for (size_t k = 0; k < prefix.size(); ++k) {
    if (s[k] != prefix[k]) return false;
  }
  return true;
}

// Whether msg holds `prefix` at a field start: position 0 or after an SOH.
// Returns the position of the match, or npos. Sixteen positions at a time,
// each lane asking whether an SOH there is followed by the prefix's first
// byte: few fields pass that test, and only those are compared in full.
size_t findAtFieldStart(std::string_view msg, std::string_view prefix) {
  if (prefix.empty() || msg.size() < prefix.size()) return std::string_view::npos;
  const char* const begin = msg.data();
  const char* const end = begin + msg.size();
  if (startsWith(begin, prefix)) return 0;
  const auto matchAfter = [&](const char* soh) {
    return static_cast<size_t>(end - (soh + 1)) >= prefix.size() && startsWith(soh + 1, prefix);
  };
  const char* p = begin;
  for (; end - p >= 17; p += 16) {
    uint32_t bits = laneBits((loadLanes(p) == kSOH) & (loadLanes(p + 1) == prefix[0]));
    for (; bits != 0; bits &= bits - 1) {
      const char* soh = p + std::countr_zero(bits);
      if (matchAfter(soh)) return static_cast<size_t>(soh + 1 - begin);
    }
  }
  for (; end - p >= 2; ++p) {
    if (*p == kSOH && matchAfter(p)) return static_cast<size_t>(p + 1 - begin);
  }
  return std::string_view::npos;
}

}  // namespace

int calculateChecksum(std::string_view msg) {
  // 2^32 is a multiple of 256, so a wrapping 32-bit sum keeps the result exact.
  return static_cast<int>(sumBytes(msg.data(), msg.size()) % 256);
}

std::string buildMessage(std::string_view beginString, std::string_view body) {
  return buildMessage(beginString, {body});
}

std::string buildMessage(std::string_view beginString,
                         std::initializer_list<std::string_view> body) {
  size_t bodyLength = 0;
  for (std::string_view part : body) bodyLength += part.size();
  char length[24];
  const char* const lengthEnd = std::to_chars(length, length + sizeof length, bodyLength).ptr;
  const std::string_view lengthText(length, static_cast<size_t>(lengthEnd - length));
  constexpr std::string_view kTrailerText = "10=000\x01";
  std::string out;
  out.reserve(2 + beginString.size() + 3 + lengthText.size() + 1 + bodyLength +
              kTrailerText.size());
  out.append("8=")
      .append(beginString)
      .append(
          "\x01"
          "9=")
      .append(lengthText)
      .push_back(kSOH);
  for (std::string_view part : body) out.append(part);
  const int checksum = calculateChecksum(out);
  out.append("10=");
  out.push_back(static_cast<char>('0' + checksum / 100));
  out.push_back(static_cast<char>('0' + checksum / 10 % 10));
  out.push_back(static_cast<char>('0' + checksum % 10));
  out.push_back(kSOH);
  return out;
}

std::string_view extractTag(std::string_view msg, std::string_view tag) {
  // Build "tag=" on the stack; tags are short decimal numbers.
  char prefix[32];
  if (tag.size() + 1 > sizeof prefix) return {};
  std::memcpy(prefix, tag.data(), tag.size());
  prefix[tag.size()] = '=';
  const size_t at = findAtFieldStart(msg, std::string_view(prefix, tag.size() + 1));
  if (at == std::string_view::npos) return {};
  const std::string_view rest = msg.substr(at + tag.size() + 1);
  return rest.substr(0, findByte(rest, kSOH));
}

bool containsTag(std::string_view msg, std::string_view tag, std::string_view value) {
  std::string search;
  search.reserve(tag.size() + value.size() + 2);
  search.append(tag).push_back('=');
  search.append(value).push_back(kSOH);
  return findAtFieldStart(msg, search) != std::string_view::npos;
}

namespace {

// The length of a valid UTF-8 sequence starting at p[i] (2 to 4), or 0 when
// p[i] starts none. Per the UTF-8 definition: no overlong forms, no
// surrogates, nothing above U+10FFFF.
size_t utf8Length(const unsigned char* p, size_t i, size_t n) {
  const unsigned char c = p[i];
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // valid range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  if (len == 0 || i + len > n || p[i + 1] < lo || p[i + 1] > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (p[i + k] < 0x80 || p[i + k] > 0xBF) return 0;
  }
  return len;
}

// Whether a C1 control character (U+0080 to U+009F) starts at p[i].
bool isC1(const unsigned char* p, size_t i, size_t n) {
  return p[i] == 0xC2 && i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F;
}

// Printable ASCII, and SOH when SohAsIs.
template <bool SohAsIs>
bool printable(unsigned char c) {
  return (c >= 0x20 && c < 0x7F) || (SohAsIs && c == kSOH);
}

// The end of the run of printable bytes from i. Sixteen at a time: received
// text is almost always plain ASCII.
template <bool SohAsIs>
size_t printableEnd(const unsigned char* p, size_t i, size_t n) {
  for (; i + 16 <= n; i += 16) {
    const ByteLanes v = loadLanes(reinterpret_cast<const char*>(p + i));
    auto odd = (v < 0x20) | (v >= 0x7F);
    if (SohAsIs) odd &= v != static_cast<unsigned char>(kSOH);
    const int lane = firstLane(odd);
    if (lane >= 0) return i + static_cast<size_t>(lane);
  }
  while (i < n && printable<SohAsIs>(p[i])) ++i;
  return i;
}

// The end of the run from i that is shown as it is: printable bytes and
// valid UTF-8 other than C1 controls.
template <bool SohAsIs>
size_t asIsEnd(const unsigned char* p, size_t i, size_t n) {
  for (;;) {
    i = printableEnd<SohAsIs>(p, i, n);
    if (i == n || p[i] < 0x80 || isC1(p, i, n)) return i;
    const size_t len = utf8Length(p, i, n);
    if (len == 0) return i;
    i += len;
  }
}

void appendHex2(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// Each SOH of the n bytes at p becomes '|', sixteen bytes at a time: every
// received message is logged this way.
void showSOH(char* p, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    ByteLanes v = loadLanes(p + i);
    const auto hits = v == static_cast<unsigned char>(kSOH);
    if (laneBits(hits) == 0) continue;
    const auto soh = std::bit_cast<ByteLanes>(hits);
    v = (v & ~soh) | (static_cast<unsigned char>('|') & soh);
    std::memcpy(p + i, &v, sizeof v);
  }
  for (; i < n; ++i) {
    if (p[i] == kSOH) p[i] = '|';
  }
}

// The display form of text appended to out; with SohAsIs each SOH shows as
// '|'.
template <bool SohAsIs>
void appendShown(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const size_t end = asIsEnd<SohAsIs>(p, i, n);
    if (end > i) {
      const size_t from = out.size();
      out.append(text.data() + i, end - i);
      if (SohAsIs) showSOH(out.data() + from, end - i);
      i = end;
      continue;
    }
    if (p[i] < 0x80) {  // C0 or DEL
      out.append("\\x");
      appendHex2(out, p[i]);
      i += 1;
    } else if (isC1(p, i, n)) {
      out.append("\\u00");
      appendHex2(out, p[i + 1]);
      i += 2;
    } else {  // not valid UTF-8
      out.append("\xEF\xBF\xBD");
      i += 1;
    }
  }
}

}  // namespace

void appendEscaped(std::string& out, std::string_view text) { appendShown<false>(out, text); }

bool shownAsIs(std::string_view text) {
  return asIsEnd<false>(reinterpret_cast<const unsigned char*>(text.data()), 0, text.size()) ==
         text.size();
}

std::string formatFIXMessage(std::string_view msg) {
  std::string out;
  appendFIXMessage(out, msg);
  return out;
}

void appendFIXMessage(std::string& out, std::string_view msg) { appendShown<true>(out, msg); }

}  // namespace fix
