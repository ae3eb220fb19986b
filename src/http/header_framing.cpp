// SPDX-License-Identifier: Apache-2.0
#include "header_framing.hpp"

#include <cstring>

#include "byte_classes.hpp"

// The scan jumps from line break to line break with memchr, so a header costs little more
// than its number of lines.
HeaderScan scanHeader(std::string_view head, size_t from) {
  const char* base = head.data();
  const size_t n = head.size();
  HeaderScan scan;
  for (size_t i = from; i < n;) {
    const void* found = std::memchr(base + i, '\n', n - i);
    if (found == nullptr) break;
    size_t lf = static_cast<size_t>(static_cast<const char*>(found) - base);
    if (lf == 0 || base[lf - 1] != '\r') return {std::string_view::npos, "bare CR or LF"};
    if (lf >= 3 && base[lf - 2] == '\n' && base[lf - 3] == '\r') {
      scan.size = lf + 1;
      break;
    }
    if (lf + 1 < n && byte_class::isOws(base[lf + 1]))
      return {std::string_view::npos, "obsolete line folding"};
    i = lf + 1;
  }
  const size_t limit = scan.size != std::string_view::npos ? scan.size : n;
  for (size_t i = from; i < limit;) {
    const void* found = std::memchr(base + i, '\r', limit - i);
    if (found == nullptr) break;
    size_t cr = static_cast<size_t>(static_cast<const char*>(found) - base);
    if (cr + 1 == limit) break;
    if (base[cr + 1] != '\n') return {std::string_view::npos, "bare CR or LF"};
    i = cr + 2;
  }
  return scan;
}
