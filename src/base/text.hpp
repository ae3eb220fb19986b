// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// ASCII case-insensitive comparison, as HTTP's tokens and field names want.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// ALPHA / DIGIT (RFC 5234 §B.1), and no other letter or digit whatever the locale.
constexpr bool isAsciiAlphanumeric(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The value of a hexadecimal digit of either case, or -1. Inline: chunk sizes and percent
// escapes are read a byte at a time through it.
constexpr int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the `n` bytes at `a` and at `b` are the same: a word at a time, the last word
// overlapping the one before. For the few bytes of a route or a file's name, where a call to
// memcmp costs more than the compare.
inline bool sameBytes(const char* a, const char* b, size_t n) {
  auto load = [](const char* p, auto word) {
    std::memcpy(&word, p, sizeof word);
    return word;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8)
      if (load(a + i, std::uint64_t{}) != load(b + i, std::uint64_t{})) return false;
    return load(a + n - 8, std::uint64_t{}) == load(b + n - 8, std::uint64_t{});
  }
  if (n >= 4)
    return load(a, std::uint32_t{}) == load(b, std::uint32_t{}) &&
           load(a + n - 4, std::uint32_t{}) == load(b + n - 4, std::uint32_t{});
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// An integer written in decimal on the stack, so that formatting one never allocates.
class Decimal {
 public:
  template <std::integral Integer>
  requires(sizeof(Integer) <= 8) explicit Decimal(Integer n) {
    auto [end, ec] = std::to_chars(digits_, digits_ + sizeof digits_, n);
    (void)ec;  // 24 bytes hold any 64-bit integer, its sign included.
    size_ = static_cast<size_t>(end - digits_);
  }
  std::string_view view() const { return {digits_, size_}; }

 private:
  char digits_[24];
  size_t size_;
};
