// SPDX-License-Identifier: Apache-2.0
#include "header_framing.hpp"

#include <cstring>

#include "byte_classes.hpp"

// One walk from line break to line break with memchr, so that a header costs little more than
// its number of lines: each LF must follow a CR, and any other CR of the line before it is a
// bare one, named only once no bare LF or fold is found up to the header's end.
Result<size_t, ParseRefusal> scanHeader(std::string_view head, size_t from) {
  const char* base = head.data();
  const size_t n = head.size();
  constexpr size_t kNone = std::string_view::npos;
  constexpr std::string_view kBare = "bare CR or LF";
  size_t bareCr = kNone;
  // A CR in [begin, stop) is followed by something other than LF.
  auto noteCrs = [&](size_t begin, size_t stop) {
    if (bareCr == kNone && begin < stop && std::memchr(base + begin, '\r', stop - begin))
      bareCr = begin;
  };
  auto refused = [](std::string_view defect) {
    return ParseRefusal{ParseRefusal::Fault::Malformed, 0, defect};
  };
  size_t size = kNone;
  for (size_t i = from;;) {
    const void* found = i < n ? std::memchr(base + i, '\n', n - i) : nullptr;
    if (found == nullptr) {
      // A CR at the very end waits for the byte that decides it.
      noteCrs(i, n > i && base[n - 1] == '\r' ? n - 1 : n);
      break;
    }
    const auto lf = static_cast<size_t>(static_cast<const char*>(found) - base);
    if (lf == 0 || base[lf - 1] != '\r') return refused(kBare);
    noteCrs(i, lf - 1);
    if (lf >= 3 && base[lf - 2] == '\n' && base[lf - 3] == '\r') {
      size = lf + 1;
      break;
    }
    if (lf + 1 < n && byte_class::isOws(base[lf + 1])) return refused("obsolete line folding");
    i = lf + 1;
  }
  if (bareCr != kNone) return refused(kBare);
  return size;
}
