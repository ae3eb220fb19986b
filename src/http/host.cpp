#include "host.hpp"

#include <array>

#include "text.hpp"

namespace {

bool isHexDigit(unsigned char c) { return hexValue(c) >= 0; }

// unreserved / sub-delims (RFC 3986 §2.2, §2.3), a byte's answer looked up rather than
// searched for: every Host is checked against it.
constexpr std::array<bool, 256> kUnreservedOrSubDelim = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[static_cast<size_t>(c)] = isAsciiAlphanumeric(static_cast<unsigned char>(c));
  for (char c : std::string_view("-._~!$&'()*+,;=")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool isUnreservedOrSubDelim(unsigned char c) { return kUnreservedOrSubDelim[c]; }

// reg-name = *( unreserved / pct-encoded / sub-delims )
bool validRegName(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (isUnreservedOrSubDelim(c)) continue;
    if (c != '%' || i + 2 >= s.size() || !isHexDigit(static_cast<unsigned char>(s[i + 1])) ||
        !isHexDigit(static_cast<unsigned char>(s[i + 2])))
      return false;
    i += 2;
  }
  return true;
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
    parts.host = rest.substr(0, rest.find(':'));
    if (!validRegName(parts.host)) return std::nullopt;
    rest.remove_prefix(parts.host.size());
  }
  if (rest.empty()) return parts;
  if (rest[0] != ':') return std::nullopt;
  parts.port = rest.substr(1);
  for (char c : parts.port)
    if (c < '0' || c > '9') return std::nullopt;
  // RFC 9110 §4.2.1: a port with no host names no authority.
  if (parts.host.empty()) return std::nullopt;
  return parts;
}

bool validHost(std::string_view value) { return splitHost(value).has_value(); }
