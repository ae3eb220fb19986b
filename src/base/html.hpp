// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace html_detail {

// What each byte becomes in a page: the escaping rule as a table, so that a value costs one
// look-up a byte and text with nothing to escape passes through in one piece.
inline constexpr std::string_view kReplacements[] = {{},      "\xEF\xBF\xBD", "&#34;", "&amp;",
                                                     "&#39;", "&#43;",        "&lt;",  "&gt;"};

// For each byte, 0 when it is kept, else its index in kReplacements.
inline constexpr std::array<std::uint8_t, 256> kEscapeClass = [] {
  std::array<std::uint8_t, 256> classes{};
  classes['\0'] = 1;
  classes['"'] = 2;
  classes['&'] = 3;
  classes['\''] = 4;
  classes['+'] = 5;
  classes['<'] = 6;
  classes['>'] = 7;
  return classes;
}();

// The first byte from `i` on that the rule replaces, or `size`. Four bytes are looked up at a
// time, since values (host names) rarely hold one.
inline size_t nextEscaped(const unsigned char* bytes, size_t i, size_t size) {
  for (; size - i >= 4; i += 4)
    if ((kEscapeClass[bytes[i]] | kEscapeClass[bytes[i + 1]] | kEscapeClass[bytes[i + 2]] |
         kEscapeClass[bytes[i + 3]]) != 0)
      break;
  while (i < size && kEscapeClass[bytes[i]] == 0) ++i;
  return i;
}

// The high bit of each of the eight bytes at `bytes` that can be one the rule replaces, judged
// by their low seven bits at once: a byte below 0x2C or from 0x3C to 0x3E may be; any other is
// not.
inline std::uint64_t wordSuspects(const unsigned char* bytes) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  // Each byte stays below 0x80, so no sum below carries into the next byte.
  std::uint64_t t = word & (0x7F * ones);
  std::uint64_t below = ~(t + 0x54 * ones);                      // high bit: t < 0x2C
  std::uint64_t angle = (t + 0x44 * ones) & ~(t + 0x41 * ones);  // high bit: 0x3C <= t < 0x3F
  return (below | angle) & (0x80 * ones);
}

}  // namespace html_detail

// Whether the escaping rule below leaves `text` as it is. Host names and most other values
// pass eight bytes at a time.
inline bool escapesNothing(std::string_view text) {
  using namespace html_detail;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t size = text.size();
  if (size < 8) return nextEscaped(bytes, 0, size) == size;
  // The last eight bytes may overlap those already judged. A suspect byte is looked up.
  std::uint64_t suspects = wordSuspects(bytes) | wordSuspects(bytes + size - 8);
  // Most host names are judged by the two words above alone.
  for (size_t at = 8; size - at > 8; at += 8) suspects |= wordSuspects(bytes + at);
  return suspects == 0 || nextEscaped(bytes, 0, size) == size;
}

// The one escaping rule for every value put into a page: NUL becomes U+FFFD, and
// " & ' + < > become character references; every other byte, non-ASCII included, is kept.
// Calls `emit` with consecutive pieces of the escaped text.
template <class Emit>
void escapeHtml(std::string_view text, Emit&& emit) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t start = 0;
  for (;;) {
    size_t i = html_detail::nextEscaped(bytes, start, text.size());
    if (i > start) emit(text.substr(start, i - start));
    if (i == text.size()) return;
    emit(html_detail::kReplacements[html_detail::kEscapeClass[bytes[i]]]);
    start = i + 1;
  }
}

// Appends the escaped `text` to `out`.
void appendEscapedHtml(std::string& out, std::string_view text);
