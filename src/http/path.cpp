// SPDX-License-Identifier: Apache-2.0
#include "path.hpp"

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

bool isCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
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
