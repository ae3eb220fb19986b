// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <bit>
#include <cstdint>

#include "byte_classes.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// What the request line's pass learns of a request target's bytes (RFC 9112 §3.2: visible
// ASCII and obs-text), besides where they end.
struct TargetScan {
  const char* stop;  // the first byte that cannot be in a target, or the end of the input
  bool percent;      // a '%': the path may need decoding
  bool query;        // a '?': a query follows the path
  // No '/' is followed by a '/' or a '.': only such a pair can begin what cleaning a path
  // changes, so a path without one is clean.
  bool noSlashPair;
};

// The target's bytes from `p` on, a byte at a time by the table, after bytes that held a '%'
// (`percent`), a '?' (`query`) or a slash pair (`pair`) if so, and that ended in a '/' if
// `slashBefore`. Out of line: with SSE2 only a target within sixteen bytes of the input's end
// comes here, and the parse of every other keeps its registers.
[[gnu::noinline]] inline TargetScan scanTargetBytes(const char* p, const char* end,
                                                    bool slashBefore, bool percent, bool query,
                                                    bool pair) {
  unsigned seen = 0;
  for (unsigned k; p < end && ((k = byte_class::of(*p)) & byte_class::kTarget); ++p) {
    seen |= k;
    const bool slash = *p == '/';
    pair = pair || (slashBefore && (slash || *p == '.'));
    slashBefore = slash;
  }
  return {p, percent || (seen & byte_class::kPercent) != 0,
          query || (seen & byte_class::kQuery) != 0, !pair};
}

// Scans the target from `p`. Sixteen bytes at a time with SSE2 (every x86-64 has it) while
// sixteen remain, which in a whole request line they do for any target up to the version's
// length from the end; a byte at a time by the table elsewhere, which finds the same facts.
// `kBlocks` false is the byte-at-a-time path alone, as a machine without SSE2 runs it.
template <bool kBlocks = byte_class::kHaveSse2>
inline TargetScan scanTargetWith(const char* p, const char* end) {
  // "/" alone, what a browser or a health check asks of a host most often, is told by two bytes.
  if (end - p >= 2 && p[0] == '/' && p[1] == ' ') return {p + 1, false, false, true};
#if defined(__SSE2__)
  if constexpr (kBlocks) {
    // The blocks find the facts themselves, rather than only skipping to the next byte that
    // the table should look at, as the field scans do: every target holds a '/', most hold
    // several, and handing each to the table and coming back costs a target of a few
    // segments more than the whole scan does. The test of both paths on every byte at every
    // place holds the blocks to what the table finds.
    // Masks of what was found, ORed together: no branch until the target's end is in view.
    unsigned percents = 0, queries = 0, pairs = 0;
    const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7f);
    const __m128i percentSign = _mm_set1_epi8('%'), questionMark = _mm_set1_epi8('?');
    const __m128i slash = _mm_set1_epi8('/'), one = _mm_set1_epi8(1);
    unsigned slashBefore = 0;  // the last byte of the block before was a '/'
    for (; end - p >= 16; p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      auto mask = [](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
      // A byte at most 0x20 is the one its unsigned minimum with 0x20 leaves as it is.
      const unsigned stops =
          mask(_mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, space), v), _mm_cmpeq_epi8(v, del)));
      const unsigned inside = stops != 0 ? (1u << std::countr_zero(stops)) - 1 : 0xffffu;
      percents |= mask(_mm_cmpeq_epi8(v, percentSign)) & inside;
      queries |= mask(_mm_cmpeq_epi8(v, questionMark)) & inside;
      const unsigned slashes = mask(_mm_cmpeq_epi8(v, slash)) & inside;
      // '.' and '/' differ only in their lowest bit.
      const unsigned followers = mask(_mm_cmpeq_epi8(_mm_or_si128(v, one), slash)) & inside;
      pairs |= (slashes & (followers >> 1)) | (slashBefore & followers);
      if (stops != 0) return {p + std::countr_zero(stops), percents != 0, queries != 0, pairs == 0};
      slashBefore = slashes >> 15;
    }
    return scanTargetBytes(p, end, slashBefore != 0, percents != 0, queries != 0, pairs != 0);
  }
#endif
  return scanTargetBytes(p, end, false, false, false, false);
}

inline TargetScan scanTarget(const char* p, const char* end) { return scanTargetWith<>(p, end); }
