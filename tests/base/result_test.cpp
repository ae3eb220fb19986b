// SPDX-License-Identifier: Apache-2.0
#include "result.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <type_traits>
#include <variant>

namespace {

// An error type of a reader's own: a few words, no allocation.
struct Small {
  int code = 0;
  std::string_view why;
};

Result<int, Small> half(int n) {
  if (n % 2 != 0) return Small{400, "odd"};
  return n / 2;
}

Result<void, Small> even(int n) {
  if (n % 2 != 0) return Small{400, "odd"};
  return {};
}

}  // namespace

TEST(Result, HoldsAValueOrAnErrorOfItsOwnType) {
  struct Case {
    std::string_view name;
    int n;
    bool ok;
    int value;
    std::string_view why;
  } cases[] = {
      {"an even number halves", 8, true, 4, ""},
      {"zero halves", 0, true, 0, ""},
      {"an odd one is refused", 7, false, 0, "odd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const Result<int, Small> r = half(c.n);
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(static_cast<bool>(r), c.ok);
    EXPECT_EQ(even(c.n).ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.value);
      EXPECT_EQ(r.value(), c.value);
    } else {
      EXPECT_EQ(r.error().code, 400);
      EXPECT_EQ(r.error().why, c.why);
      EXPECT_EQ(even(c.n).error().why, c.why);
      EXPECT_THROW((void)r.value(), std::bad_variant_access);
    }
  }
}

TEST(Result, AnErrorTypeOfItsOwnNeedsNothingAnErrorDoes) {
  // Small enough to be copied as two words and an index, and with nothing to free.
  static_assert(std::is_trivially_copyable_v<Result<int, Small>>);
  static_assert(std::is_trivially_destructible_v<Result<int, Small>>);
  static_assert(std::is_same_v<Result<int>, Result<int, Error>>);
  static_assert(std::is_same_v<Result<void>, Result<void, Error>>);
  const Result<void> failed = Error{"no"};
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "no");
}
