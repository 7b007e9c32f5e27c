// Sixteen bytes compared at once, for the scans that look for short
// patterns (field ends, trailers) in messages whose fields are a few bytes
// long: one compare usually covers a field, where a memchr call per field
// costs more than the bytes it skips. GCC and Clang vector extensions.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace fix {

using ByteLanes = unsigned char __attribute__((vector_size(16)));

// The sixteen bytes at p (unaligned).
inline ByteLanes loadLanes(const char* p) {
  ByteLanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The index of the first lane set in a comparison of ByteLanes (each lane
// all ones or zero), or -1 when none is.
template <typename Mask>
int firstLane(const Mask& hits) {
  static_assert(sizeof(Mask) == 16);
  // Lane k is byte k of the low word: little-endian only.
  static_assert(std::endian::native == std::endian::little);
  uint64_t lo, hi;
  std::memcpy(&lo, &hits, 8);
  std::memcpy(&hi, reinterpret_cast<const char*>(&hits) + 8, 8);
  if (lo != 0) return __builtin_ctzll(lo) / 8;
  if (hi != 0) return 8 + __builtin_ctzll(hi) / 8;
  return -1;
}

}  // namespace fix
