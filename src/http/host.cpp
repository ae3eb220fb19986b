// SPDX-License-Identifier: Apache-2.0
#include "host.hpp"

#include "byte_classes.hpp"

namespace {

using byte_class::of;

bool isHexDigit(unsigned char c) { return byte_class::kTable[c] & byte_class::kHex; }

bool isUnreservedOrSubDelim(unsigned char c) {
  return byte_class::kTable[c] & byte_class::kRegName;
}

// How much of `s` is a reg-name = *( unreserved / pct-encoded / sub-delims ): the bytes up to
// the first that is not one, or `s.size()`; npos for a malformed escape. Every Host goes
// through this loop, a table lookup a byte.
size_t regNameLength(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  for (;;) {
    p = byte_class::skip(p, end, byte_class::kRegName);
    if (p == end || *p != '%') return static_cast<size_t>(p - s.data());
    if (end - p < 3 || !(of(p[1]) & byte_class::kHex) || !(of(p[2]) & byte_class::kHex))
      return std::string_view::npos;
    p += 3;
  }
}

// dec-octet "." dec-octet "." dec-octet "." dec-octet, with no leading zeros (RFC 3986 §3.2.2).
bool validIpv4(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
    size_t n = 0;
    int value = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') value = value * 10 + (s[n++] - '0');
    if (n == 0 || n > 3 || value > 255 || (n > 1 && s[0] == '0')) return false;
    s.remove_prefix(n);
  }
  return s.empty();
}

// IPv6address (RFC 3986 §3.2.2): eight groups of one to four hex digits, the last two of
// which may be an IPv4 address, with one "::" standing for at least one group of zeros.
bool validIpv6(std::string_view s) {
  int groups = 0;
  bool elided = false;
  if (s.starts_with("::")) {
    elided = true;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  for (;;) {
    size_t n = 0;
    while (n < s.size() && n < 5 && isHexDigit(static_cast<unsigned char>(s[n]))) ++n;
    if (n < s.size() && s[n] == '.') {
      // The IPv4 part ends the address and counts as two groups.
      if (!validIpv4(s)) return false;
      groups += 2;
      break;
    }
    if (n == 0 || n > 4) return false;
    ++groups;
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (elided) return false;
      elided = true;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  return elided ? groups <= 7 : groups == 8;
}

// IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool validIpvFuture(std::string_view s) {
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  size_t dot = s.find('.');
  if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
  for (size_t i = 1; i < dot; ++i)
    if (!isHexDigit(static_cast<unsigned char>(s[i]))) return false;
  for (unsigned char c : s.substr(dot + 1))
    if (!isUnreservedOrSubDelim(c) && c != ':') return false;
  return true;
}

}  // namespace

std::optional<HostAndPort> splitHost(std::string_view value) {
  HostAndPort parts;
  std::string_view rest = value;
  if (rest.starts_with('[')) {
    // IP-literal = "[" ( IPv6address / IPvFuture ) "]"
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view literal = rest.substr(1, close - 1);
    if (!validIpv6(literal) && !validIpvFuture(literal)) return std::nullopt;
    parts.host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
  } else {
    // A reg-name ends where the port's colon begins, or the value does.
    const size_t length = regNameLength(rest);
    if (length == std::string_view::npos || (length < rest.size() && rest[length] != ':'))
      return std::nullopt;
    parts.host = rest.substr(0, length);
    rest.remove_prefix(length);
  }
  if (rest.empty()) return parts;
  if (rest[0] != ':') return std::nullopt;
  parts.port = rest.substr(1);
  for (char c : parts.port)
    if (!(of(c) & byte_class::kDigit)) return std::nullopt;
  // RFC 9110 §4.2.1: a port with no host names no authority.
  if (parts.host.empty()) return std::nullopt;
  return parts;
}

bool validHost(std::string_view value) { return splitHost(value).has_value(); }
