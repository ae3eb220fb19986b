// SPDX-License-Identifier: Apache-2.0
#include "path.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "text.hpp"

std::string cleanPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  out += '/';
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    i = end;
    if (segment == ".") continue;
    if (segment == "..") {
      // Drop the last segment written, never climbing above the root.
      if (out.size() > 1) {
        out.pop_back();
        out.resize(out.rfind('/') + 1);
      }
      continue;
    }
    out += segment;
    out += '/';
  }
  bool keepSlash = !path.empty() && path.back() == '/';
  if (out.size() > 1 && !keepSlash) out.pop_back();
  return out;
}

namespace {

// isCleanPath() segment by segment, for a path in which a slash may be followed by a '.' or a
// '/'. Out of line, so that the word-at-a-time test before it keeps its registers.
[[gnu::noinline]] bool segmentsAreClean(std::string_view path) {
  size_t i = 1;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    bool last = end == path.size();
    // An empty segment is a doubled slash, except for the one a trailing slash leaves.
    if ((segment.empty() && !last) || segment == "." || segment == "..") return false;
    i = end + 1;
  }
  return true;
}

// Whether some slash in the eight bytes at `p` may be followed, within them, by a '/' or a '.'.
// Never a false no: a byte equal to the one sought always has its high bit set in the masks.
// A false yes costs only the walk over the segments.
bool mayHoldSlashBeforeSlashOrDot(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  // A zero byte of x marks its high bit in (x - kOnes) & ~x; a borrow out of it can mark the
  // byte above too, which is all the inexactness there is.
  const std::uint64_t s = w ^ (kOnes * '/');
  const std::uint64_t slashes = (s - kOnes) & ~s & kHighs;
  // '.' and '/' differ only in their lowest bit.
  const std::uint64_t d = (w | kOnes) ^ (kOnes * '/');
  const std::uint64_t either = (d - kOnes) & ~d & kHighs;
  // Each byte's follower, in memory order, moved onto it.
  const std::uint64_t followers =
      std::endian::native == std::endian::little ? either >> 8 : either << 8;
  return (slashes & followers) != 0;
}

}  // namespace

bool isCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  // Only a slash followed by a slash or a dot can begin what cleaning changes. The pairs of
  // bytes are looked at eight bytes at a time, seven apart so that each pair lies whole in a
  // word, the last word ending where the path does; a path with no such pair is clean.
  const char* p = path.data();
  const size_t n = path.size();
  bool suspect = false;
  if (n >= 8) {
    for (size_t i = 0; i + 8 <= n && !suspect; i += 7)
      suspect = mayHoldSlashBeforeSlashOrDot(p + i);
    suspect = suspect || mayHoldSlashBeforeSlashOrDot(p + n - 8);
  } else {
    for (size_t i = 0; i + 1 < n && !suspect; ++i)
      suspect = p[i] == '/' && (p[i + 1] == '/' || p[i + 1] == '.');
  }
  return !suspect || segmentsAreClean(path);
}

bool percentDecode(std::string_view in, std::string& out) {
  // The runs between escapes are copied whole; most paths are one run.
  for (size_t i = 0;;) {
    const size_t escape = in.find('%', i);
    out.append(in.substr(i, escape - i));
    if (escape == std::string_view::npos) return true;
    if (escape + 2 >= in.size()) return false;
    const int hi = hexValue(static_cast<unsigned char>(in[escape + 1]));
    const int lo = hexValue(static_cast<unsigned char>(in[escape + 2]));
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i = escape + 3;
  }
}

void appendEscapedPath(std::string& out, std::string_view path) {
  static constexpr char digits[] = "0123456789ABCDEF";
  static constexpr std::string_view kept = "-._~!$&'()*+,;=:@/";
  for (unsigned char c : path) {
    if (isAsciiAlphanumeric(c) || kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
}

std::string withQuery(std::string escapedPath, std::string_view query) {
  if (!query.empty()) {
    escapedPath += '?';
    escapedPath += query;
  }
  return escapedPath;
}
