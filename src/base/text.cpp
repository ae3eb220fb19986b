// SPDX-License-Identifier: Apache-2.0
#include "text.hpp"

#include <cstring>

namespace {

// Byte tests and comparisons for HTTP text that know ASCII alone, whatever the locale: only A to Z
// are folded, so bytes above 0x7F must match exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Names are nearly always sent as they are written: one compare settles those.
  if (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0) return true;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}
