// SPDX-License-Identifier: Apache-2.0
// Range headers against representations of any size.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "byte_ranges.hpp"
#include "fuzz_check.hpp"

// Takes a file size from the first two bytes and a range header from the rest, then checks that a
// partial plan holds non-empty, disjoint ranges inside the file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Bytes 1 and 2 give 258; the size spans 0 to 65535, empty file included.
  std::uint64_t fileSize = data[0] * 256u + data[1];
  std::string_view header(reinterpret_cast<const char*>(data + 2), size - 2);
  RangePlan plan = planRanges(header, false, fileSize);
  FUZZ_CHECK(plan.count <= RangePlan::kMaxRanges);
  if (plan.kind != RangePlan::Kind::Partial) {
    FUZZ_CHECK(plan.kind == RangePlan::Kind::Whole || plan.count == 0);
    return 0;
  }
  FUZZ_CHECK(plan.count > 0);
  std::uint64_t total = 0;
  std::vector<ByteRange> sorted(plan.ranges.begin(), plan.ranges.begin() + plan.count);
  // With starts in order, comparing neighbours is enough to rule out overlap; ranges that touch,
  // such as 0-4 and 5-9, pass.
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.start < b.start; });
  for (size_t i = 0; i < sorted.size(); ++i) {
    FUZZ_CHECK(sorted[i].length > 0);
    FUZZ_CHECK(sorted[i].start + sorted[i].length <= fileSize);  // every answer lies in the file
    if (i > 0) FUZZ_CHECK(sorted[i].start >= sorted[i - 1].start + sorted[i - 1].length);
    total += sorted[i].length;
  }
  FUZZ_CHECK(total <= fileSize);
  FUZZ_CHECK(planRanges(header, true, fileSize).kind == RangePlan::Kind::Whole);
  return 0;
}
