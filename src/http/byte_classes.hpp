// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// What each byte may be in the parts of a request, one 256-entry table for all of them, so
// that every check of a byte is one load and one test whatever the grammar: the parsers'
// inner loops run on this and on nothing else.
namespace byte_class {

// Whether the scans may take sixteen bytes at a time: every x86-64 has SSE2. Each scan has a
// byte-at-a-time path beside, which finds the same as its blocks do, and is the whole scan
// elsewhere.
#if defined(__SSE2__)
inline constexpr bool kHaveSse2 = true;
#else
inline constexpr bool kHaveSse2 = false;
#endif

enum : std::uint8_t {
  kToken = 1,      // tchar (RFC 9110 §5.6.2): methods, field names, list elements
  kTarget = 2,     // a request target's bytes: visible ASCII and obs-text (RFC 9112 §3.2)
  kValueStop = 4,  // a control byte other than HTAB, or DEL: ends or spoils a field value
  kRegName = 8,    // unreserved / sub-delims (RFC 3986 §2.2, §2.3): a host's bytes
  kPercent = 16,   // '%': a target that holds one needs decoding
  kHex = 32,       // HEXDIG
  kDigit = 64,     // DIGIT
  kQuery = 128,    // '?': where a target's query begins
};

constexpr bool isAlnum(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr std::array<std::uint8_t, 256> kTable = [] {
  std::array<std::uint8_t, 256> t{};
  auto mark = [&t](std::string_view set, std::uint8_t bit) {
    for (char c : set) t[static_cast<unsigned char>(c)] |= bit;
  };
  for (int c = 0; c < 256; ++c) {
    auto& k = t[static_cast<size_t>(c)];
    if (isAlnum(c)) k |= kToken | kRegName;
    if (c > 0x20 && c != 0x7f) k |= kTarget;
    if ((c < 0x20 && c != '\t') || c == 0x7f) k |= kValueStop;
    if (c >= '0' && c <= '9') k |= kDigit | kHex;
    if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) k |= kHex;
  }
  mark("!#$%&'*+-.^_`|~", kToken);
  mark("-._~!$&'()*+,;=", kRegName);
  mark("%", kPercent);
  mark("?", kQuery);
  return t;
}();

inline std::uint8_t of(char c) { return kTable[static_cast<unsigned char>(c)]; }

// The rules every reader of a request takes a byte by, each defined here and nowhere else.
// tchar (RFC 9110 §5.6.2): the bytes of a token, such as a method, a field name or a coding.
inline bool isTchar(char c) { return of(c) & kToken; }
// DIGIT (RFC 5234 §B.1): a version's numbers and a Content-Length's. A compare, not a look-up,
// as the table's kDigit would cost a load.
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
// OWS (RFC 9110 §5.6.3): the optional white space around a field's value and a list's commas.
inline bool isOws(char c) { return c == ' ' || c == '\t'; }
// field-vchar, SP and HTAB (RFC 9110 §5.5): what a field value may hold.
inline bool isFieldValueByte(char c) { return !(of(c) & kValueStop); }
// `s` without the OWS around it.
inline std::string_view trimOws(std::string_view s) {
  while (!s.empty() && isOws(s.front())) s.remove_prefix(1);
  while (!s.empty() && isOws(s.back())) s.remove_suffix(1);
  return s;
}

// The first byte from `p` on whose class lacks `bit`, or `end`; four bytes a test while four
// remain, so that a name or a host costs a quarter of the branches.
inline const char* skip(const char* p, const char* end, std::uint8_t bit) {
  while (end - p >= 4 && (of(p[0]) & of(p[1]) & of(p[2]) & of(p[3]) & bit)) p += 4;
  while (p < end && (of(*p) & bit)) ++p;
  return p;
}

}  // namespace byte_class
