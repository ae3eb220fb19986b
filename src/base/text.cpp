// SPDX-License-Identifier: Apache-2.0
#include "text.hpp"

#include <cstring>

namespace {

// Byte tests and comparisons for HTTP text that know ASCII alone, whatever the locale: only A to Z
// are folded, so bytes above 0x7F must match exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool isOws(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Names are nearly always sent as they are written: one compare settles those.
  if (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0) return true;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Only the view's ends move: the result points into the caller's bytes and lasts no longer than
// they do. Text that is all blanks gives an empty view.
std::string_view trimOws(std::string_view s) {
  while (!s.empty() && isOws(s.front())) s.remove_prefix(1);
  while (!s.empty() && isOws(s.back())) s.remove_suffix(1);
  return s;
}

bool isTokenChar(unsigned char c) {
  if (isAsciiAlphanumeric(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
