// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstdint>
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

}  // namespace html_detail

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
