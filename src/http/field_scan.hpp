// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "byte_classes.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The two scans a header field line takes, its name and its value, each to the first byte that
// ends it. A proxy's request carries eight fields or more, and their bytes are most of the
// header's: sixteen at a time with SSE2 (every x86-64 has it) while sixteen remain, which for
// any but the header's last line they do; a word or a byte at a time elsewhere. Both stay out
// of line: inlined, their constants take registers that the parse of a request with only a
// Host then has to spill.
namespace field_scan {

// The first byte from `p` on that is not a tchar (RFC 9110 §5.6.2), or `end`. The blocks only
// skip ahead, to the first byte that is not a letter, a digit or a '-', the bytes of nearly
// every name; the table goes on from there past any other tchar. The colon that ends nearly
// every name is taken there as the table would take it, without the table's walk.
// `kBlocks` false, in both scans, is the path of a machine without SSE2 alone.
template <bool kBlocks = byte_class::kHaveSse2>
[[gnu::noinline]] inline const char* nameEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  if constexpr (kBlocks) {
    const __m128i caseBit = _mm_set1_epi8(0x20), a = _mm_set1_epi8('a'), zero = _mm_set1_epi8('0');
    const __m128i letters = _mm_set1_epi8(25), digits = _mm_set1_epi8(9), dash = _mm_set1_epi8('-');
    for (; end - p >= 16; p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // x - lo is at most n, unsigned, exactly when its minimum with n leaves it as it is.
      auto within = [](__m128i x, __m128i n) { return _mm_cmpeq_epi8(_mm_min_epu8(x, n), x); };
      const __m128i letter = within(_mm_sub_epi8(_mm_or_si128(v, caseBit), a), letters);
      const __m128i digit = within(_mm_sub_epi8(v, zero), digits);
      const __m128i usual = _mm_or_si128(_mm_or_si128(letter, digit), _mm_cmpeq_epi8(v, dash));
      const unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(usual)) & 0xffffu;
      if (others != 0) {
        p += std::countr_zero(others);
        if (*p == ':') return p;
        break;
      }
    }
  }
#endif
  return byte_class::skip(p, end, byte_class::kToken);
}

// The first byte from `p` on that a field value cannot hold as it is (a control byte other
// than HTAB, or DEL; the CR of the line's end is one), or `end`. The blocks leave an HTAB out
// themselves, rather than stopping at every control byte for the table to judge: that is two
// operations a block, where the table's look at the byte a value ends at costs every field
// more.
template <bool kBlocks = byte_class::kHaveSse2>
[[gnu::noinline]] inline const char* valueEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  if constexpr (kBlocks) {
    const __m128i controls = _mm_set1_epi8(0x1f), del = _mm_set1_epi8(0x7f);
    const __m128i tab = _mm_set1_epi8('\t');
    for (; end - p >= 16; p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i stop =
          _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, controls), v), _mm_cmpeq_epi8(v, del));
      const unsigned stops =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi8(v, tab), stop)));
      if (stops != 0) return p + std::countr_zero(stops);
    }
  }
#endif
  // Eight bytes at a time while eight remain: a word's bytes below 0x20 and equal to 0x7f are
  // marked in its high bits, exactly for the lowest such byte (a borrow only runs upwards),
  // which is where the search stops unless it is an HTAB. On a big-endian machine the lowest
  // byte is the last, so the word only tells whether there is one.
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t d = w ^ (kOnes * 0x7f);
    const std::uint64_t marks = (((w - kOnes * 0x20) & ~w) | ((d - kOnes) & ~d)) & kHighs;
    if (marks == 0) {
      p += 8;
      continue;
    }
    if constexpr (std::endian::native == std::endian::little) {
      p += std::countr_zero(marks) / 8;
      if (*p != '\t') return p;
      ++p;
    } else {
      const char* stop = p + 8;
      for (; p < stop; ++p)
        if (byte_class::of(*p) & byte_class::kValueStop) return p;
    }
  }
  for (; p < end; ++p)
    if (byte_class::of(*p) & byte_class::kValueStop) return p;
  return p;
}

}  // namespace field_scan
