// Sixteen bytes compared at once, for the scans that look for short
// patterns (field ends, trailers) in messages whose fields are a few bytes
// long: one compare usually covers a field, where a memchr call per field
// costs more than the bytes it skips. GCC and Clang vector extensions; on
// x86-64 the lanes of a comparison become a bit mask in one instruction.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fix {

using ByteLanes = unsigned char __attribute__((vector_size(16)));

// The sixteen bytes at p (unaligned).
inline ByteLanes loadLanes(const char* p) {
  ByteLanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A comparison of ByteLanes (each lane all ones or zero) as a bit mask:
// bit k is set when lane k is.
template <typename Mask>
uint32_t laneBits(const Mask& hits) {
  static_assert(sizeof(Mask) == 16);
#if defined(__SSE2__)
  return static_cast<uint32_t>(_mm_movemask_epi8(std::bit_cast<__m128i>(hits)));
#else
  unsigned char bytes[16];
  std::memcpy(bytes, &hits, sizeof bytes);
  uint32_t bits = 0;
  for (int k = 0; k < 16; ++k) bits |= static_cast<uint32_t>(bytes[k] >> 7) << k;
  return bits;
#endif
}

// The index of the first lane set in a comparison of ByteLanes, or -1 when
// none is.
template <typename Mask>
int firstLane(const Mask& hits) {
  const uint32_t bits = laneBits(hits);
  return bits == 0 ? -1 : std::countr_zero(bits);
}

// The position of the first c in s, or s.size(). Sixteen bytes at a time:
// the values searched are short, and a memchr call costs more than they do.
inline size_t findByte(std::string_view s, char c) {
  size_t i = 0;
  for (; i + 16 <= s.size(); i += 16) {
    const int lane = firstLane(loadLanes(s.data() + i) == c);
    if (lane >= 0) return i + static_cast<size_t>(lane);
  }
  while (i < s.size() && s[i] != c) ++i;
  return i;
}

// The sum of the n bytes at p, each unsigned, modulo 2^32.
inline uint32_t sumBytes(const char* p, size_t n) {
  uint32_t sum = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // Each step adds sixteen bytes into two 64-bit sums.
  __m128i sums = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(v, _mm_setzero_si128()));
  }
  if (i < n && n >= 16) {
    // The rest: the last sixteen bytes, those already added masked off.
    const __m128i lane = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i rest = _mm_cmpgt_epi8(lane, _mm_set1_epi8(static_cast<char>(15 - (n - i))));
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_and_si128(v, rest), _mm_setzero_si128()));
    i = n;
  }
  sum = static_cast<uint32_t>(_mm_cvtsi128_si64(sums) +
                              _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
#endif
  for (; i < n; ++i) sum += static_cast<unsigned char>(p[i]);
  return sum;
}

}  // namespace fix
