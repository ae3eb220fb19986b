// SPDX-License-Identifier: Apache-2.0
#include "byte_ranges.hpp"

#include <gtest/gtest.h>

#include <vector>

using Kind = RangePlan::Kind;

// Checks how a Range header becomes a plan: parts to send, nothing satisfiable, or the whole file.
// Most cases use a size of 100, so the expected start and length can be worked out by hand. The
// other tests cover what overrides a valid header and the empty file.
TEST(ByteRanges, PlansAgainstTheRepresentationSize) {
  struct Case {
    std::string_view header;
    Kind kind;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // start, length
  } cases[] = {
      {"bytes=0-9", Kind::Partial, {{0, 10}}},
      {"bytes=10-", Kind::Partial, {{10, 90}}},
      {"bytes=-5", Kind::Partial, {{95, 5}}},
      {"bytes=-500", Kind::Partial, {{0, 100}}},
      {"bytes=90-200", Kind::Partial, {{90, 10}}},
      {"BYTES = 0-0", Kind::Partial, {{0, 1}}},
      {"bytes=0-9, 20-29", Kind::Partial, {{0, 10}, {20, 10}}},
      {"bytes=20-29,0-9", Kind::Partial, {{20, 10}, {0, 10}}},
      {"bytes=0-9,,20-29", Kind::Partial, {{0, 10}, {20, 10}}},
      {"bytes=0-9,200-300", Kind::Partial, {{0, 10}}},
      {"bytes=100-", Kind::Unsatisfiable, {}},
      {"bytes=100-200,300-", Kind::Unsatisfiable, {}},
      {"bytes=-0", Kind::Unsatisfiable, {}},
      // Malformed: the whole file.
      {"bytes=abc", Kind::Whole, {}},
      {"bytes=5-2", Kind::Whole, {}},
      {"bytes=", Kind::Whole, {}},
      {"bytes=1", Kind::Whole, {}},
      {"items=0-9", Kind::Whole, {}},
      {"bytes=0-9,x", Kind::Whole, {}},
      {"bytes=99999999999999999999-", Kind::Whole, {}},
      // Overlapping, or adding up to more than the file: the whole file.
      {"bytes=0-9,5-14", Kind::Whole, {}},
      {"bytes=0-,0-", Kind::Whole, {}},
      {"bytes=-60,0-59", Kind::Whole, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header));
    // With 100 bytes, "10-" leaves 100 - 10 = 90, "-5" starts at 95, and "90-200" is cut to the 10
    // bytes that exist. A range wholly past the end is dropped if another one can be met.
    RangePlan plan = planRanges(c.header, false, 100);
    EXPECT_EQ(plan.kind, c.kind);
    // Ranges are compared only for a partial plan; the other kinds list none.
    if (c.kind != Kind::Partial) continue;
    ASSERT_EQ(plan.count, c.ranges.size());
    for (size_t i = 0; i < plan.count; ++i) {
      EXPECT_EQ(plan.ranges[i].start, c.ranges[i].first);
      EXPECT_EQ(plan.ranges[i].length, c.ranges[i].second);
      EXPECT_LE(plan.ranges[i].start + plan.ranges[i].length, 100u)
          << "every range lies in the file";
    }
  }
}

TEST(ByteRanges, NoHeaderIfRangeOrTooManyRangesGiveTheWholeFile) {
  EXPECT_EQ(planRanges(std::nullopt, false, 100).kind, Kind::Whole);
  EXPECT_EQ(planRanges("bytes=0-9", true, 100).kind, Kind::Whole);
  // Builds 17 one-byte ranges at 0, 2, 4 up to 32. They neither overlap nor exceed the file, so
  // only their number can be the reason for refusing them.
  std::string many = "bytes=0-0";
  for (int i = 1; i <= 16; ++i) {
    std::string n = std::to_string(i * 2);
    many.append(",").append(n).append("-").append(n);
  }
  EXPECT_EQ(planRanges(many, false, 100).kind, Kind::Whole);
}

// With no bytes at all, even offset 0 lies past the end and a suffix has nothing to take.
TEST(ByteRanges, EmptyRepresentationSatisfiesNoRange) {
  EXPECT_EQ(planRanges("bytes=0-", false, 0).kind, Kind::Unsatisfiable);
  EXPECT_EQ(planRanges("bytes=-1", false, 0).kind, Kind::Unsatisfiable);
}
