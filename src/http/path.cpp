#include "path.hpp"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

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

bool percentDecode(std::string_view in, std::string& out) {
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

void appendEscapedPath(std::string& out, std::string_view path) {
  static constexpr char digits[] = "0123456789ABCDEF";
  static constexpr std::string_view kept = "-._~!$&'()*+,;=:@/";
  for (unsigned char c : path) {
    if (isAlnum(c) || kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
}

bool validHost(std::string_view host) {
  static constexpr std::string_view allowed = "-._~!$&'()*+,;=:[]%";
  for (unsigned char c : host)
    if (!isAlnum(c) && allowed.find(static_cast<char>(c)) == std::string_view::npos) return false;
  return true;
}
