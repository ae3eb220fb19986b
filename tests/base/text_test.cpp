// SPDX-License-Identifier: Apache-2.0
#include "text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

// Checks hexValue against each of the 256 byte values, and Decimal against chosen edge values and
// one number of every length from 1 to 20 digits.
TEST(HexValue, EveryByte) {
  // The invariant over all 256 bytes: a digit's value is where it stands in its alphabet.
  const std::string_view lower = "0123456789abcdef", upper = "0123456789ABCDEF";
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    auto byte = static_cast<unsigned char>(c);
    size_t inLower = lower.find(static_cast<char>(byte));
    size_t inUpper = upper.find(static_cast<char>(byte));
    // 'b' is found at 11 in the lower alphabet, 'B' at 11 in the upper, and 'g' in neither, so -1.
    int expected = inLower != std::string_view::npos   ? static_cast<int>(inLower)
                   : inUpper != std::string_view::npos ? static_cast<int>(inUpper)
                                                       : -1;
    EXPECT_EQ(hexValue(byte), expected);
  }
}

TEST(Decimal, WritesEveryWidthAndSign) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"zero", std::string(Decimal(0).view()), "0"},
      {"a status", std::string(Decimal(404).view()), "404"},
      {"a negative number", std::string(Decimal(std::int64_t{-7}).view()), "-7"},
      {"the largest length", std::string(Decimal(std::numeric_limits<std::uint64_t>::max()).view()),
       "18446744073709551615"},
      {"the smallest signed", std::string(Decimal(std::numeric_limits<std::int64_t>::min()).view()),
       "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(c.text, c.expected);
  }
  // n runs through the powers of ten, the smallest number of each length: 1, 10, up to 10^19 with
  // 20 digits.
  for (std::uint64_t n = 1, digits = 1; digits <= 20; n *= 10, ++digits) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Decimal(n).view(), std::to_string(n)) << "every width, as the library writes it";
    // Leaves before the next n *= 10, since 10^20 does not fit in 64 bits and would wrap.
    if (digits == 20) break;
  }
}
