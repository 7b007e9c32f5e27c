#include "fix/codec/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace fix {
namespace {

// Whether msg holds `prefix` at a field start: position 0 or after an SOH.
// Returns the position of the match, or npos.
size_t findAtFieldStart(std::string_view msg, std::string_view prefix) {
  if (prefix.empty() || msg.size() < prefix.size()) return std::string_view::npos;
  if (std::memcmp(msg.data(), prefix.data(), prefix.size()) == 0) return 0;
  const char* p = msg.data();
  const char* end = msg.data() + msg.size();
  for (;;) {
    const void* soh = std::memchr(p, kSOH, static_cast<size_t>(end - p));
    if (soh == nullptr) return std::string_view::npos;
    const char* start = static_cast<const char*>(soh) + 1;
    if (static_cast<size_t>(end - start) < prefix.size()) return std::string_view::npos;
    if (std::memcmp(start, prefix.data(), prefix.size()) == 0)
      return static_cast<size_t>(start - msg.data());
    p = start;
  }
}

}  // namespace

int calculateChecksum(std::string_view msg) {
  // 2^32 is a multiple of 256, so a wrapping 32-bit sum keeps the result exact.
  uint32_t sum = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(msg.data());
  for (size_t i = 0; i < msg.size(); ++i) sum += p[i];
  return static_cast<int>(sum % 256);
}

std::string buildMessage(std::string_view beginString, std::string_view body) {
  fmt::memory_buffer buf;
  fmt::format_to(fmt::appender(buf),
                 "8={}\x01"
                 "9={}\x01",
                 beginString, body.size());
  buf.append(body);
  const int checksum = calculateChecksum(std::string_view(buf.data(), buf.size()));
  fmt::format_to(fmt::appender(buf), "10={:03d}\x01", checksum);
  return std::string(buf.data(), buf.size());
}

std::string_view extractTag(std::string_view msg, std::string_view tag) {
  // Build "tag=" on the stack; tags are short decimal numbers.
  char prefix[32];
  if (tag.size() + 1 > sizeof prefix) return {};
  std::memcpy(prefix, tag.data(), tag.size());
  prefix[tag.size()] = '=';
  const size_t at = findAtFieldStart(msg, std::string_view(prefix, tag.size() + 1));
  if (at == std::string_view::npos) return {};
  const size_t start = at + tag.size() + 1;
  const void* soh = std::memchr(msg.data() + start, kSOH, msg.size() - start);
  const size_t end =
      soh ? static_cast<size_t>(static_cast<const char*>(soh) - msg.data()) : msg.size();
  return msg.substr(start, end - start);
}

bool containsTag(std::string_view msg, std::string_view tag, std::string_view value) {
  std::string search;
  search.reserve(tag.size() + value.size() + 2);
  search.append(tag).push_back('=');
  search.append(value).push_back(kSOH);
  return findAtFieldStart(msg, search) != std::string_view::npos;
}

namespace {

// Index of the first byte at or after `i` with the high bit set, or `n`.
// Eight bytes at a time: log lines are almost always plain ASCII.
size_t nextNonASCII(const unsigned char* p, size_t i, size_t n) {
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & kHighBits) break;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

}  // namespace

std::string formatFIXMessage(std::string_view msg) {
  std::string out;
  appendFIXMessage(out, msg);
  return out;
}

void appendFIXMessage(std::string& out, std::string_view msg) {
  out.reserve(out.size() + msg.size());
  const auto* p = reinterpret_cast<const unsigned char*>(msg.data());
  const size_t n = msg.size();
  size_t i = 0;
  while (i < n) {
    const size_t asciiEnd = nextNonASCII(p, i, n);
    if (asciiEnd > i) {
      const size_t from = out.size();
      out.append(msg.data() + i, asciiEnd - i);
      std::replace(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), kSOH, '|');
      i = asciiEnd;
      continue;
    }
    const unsigned char c = p[i];
    // Length and valid range of the second byte, per the UTF-8 definition
    // (no overlong forms, no surrogates, nothing above U+10FFFF).
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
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
    bool valid = len != 0 && i + len <= n && p[i + 1] >= lo && p[i + 1] <= hi;
    for (size_t k = 2; valid && k < len; ++k) valid = p[i + k] >= 0x80 && p[i + k] <= 0xBF;
    if (valid) {
      out.append(msg.data() + i, len);
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
}

}  // namespace fix
