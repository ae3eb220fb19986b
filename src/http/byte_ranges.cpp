// SPDX-License-Identifier: Apache-2.0
#include "byte_ranges.hpp"

#include <algorithm>

#include "byte_classes.hpp"
#include "text.hpp"

namespace {

std::optional<std::uint64_t> parseNumber(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;  // 18 digits cannot overflow 64 bits.
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

enum class Spec { Invalid, Unsatisfiable, Satisfiable };

// One byte-range-spec or suffix-range resolved against `size`.
Spec resolve(std::string_view spec, std::uint64_t size, ByteRange& out) {
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return Spec::Invalid;
  std::string_view first = byte_class::trimOws(spec.substr(0, dash)),
                   last = byte_class::trimOws(spec.substr(dash + 1));
  if (first.empty()) {
    auto suffix = parseNumber(last);
    if (!suffix) return Spec::Invalid;
    if (*suffix == 0 || size == 0) return Spec::Unsatisfiable;
    std::uint64_t n = std::min(*suffix, size);
    out = {size - n, n};
    return Spec::Satisfiable;
  }
  auto start = parseNumber(first);
  if (!start) return Spec::Invalid;
  std::uint64_t end = size == 0 ? 0 : size - 1;
  if (!last.empty()) {
    auto lastPos = parseNumber(last);
    if (!lastPos || *lastPos < *start) return Spec::Invalid;
    end = std::min(end, *lastPos);
  }
  if (*start >= size) return Spec::Unsatisfiable;
  out = {*start, end - *start + 1};
  return Spec::Satisfiable;
}

}  // namespace

RangePlan planRanges(std::optional<std::string_view> range, bool ifRangeFailed,
                     std::uint64_t size) {
  RangePlan plan;
  if (!range || ifRangeFailed) return plan;
  std::string_view value = byte_class::trimOws(*range);
  auto eq = value.find('=');
  if (eq == std::string_view::npos ||
      !equalsIgnoreCase(byte_class::trimOws(value.substr(0, eq)), "bytes"))
    return plan;
  std::string_view list = value.substr(eq + 1);
  bool sawSpec = false;
  for (;;) {
    auto comma = list.find(',');
    // Empty list elements are allowed (RFC 9110 §5.6.1).
    if (std::string_view spec = byte_class::trimOws(list.substr(0, comma)); !spec.empty()) {
      sawSpec = true;
      ByteRange r;
      switch (resolve(spec, size, r)) {
        case Spec::Invalid:
          return RangePlan{};
        case Spec::Unsatisfiable:
          break;
        case Spec::Satisfiable:
          if (plan.count == RangePlan::kMaxRanges) return RangePlan{};
          plan.ranges[plan.count++] = r;
          break;
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (!sawSpec) return RangePlan{};
  if (plan.count == 0) {
    plan.kind = RangePlan::Kind::Unsatisfiable;
    return plan;
  }
  std::array<ByteRange, RangePlan::kMaxRanges> sorted = plan.ranges;
  std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(plan.count),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::uint64_t total = 0;
  for (size_t i = 0; i < plan.count; ++i) {
    total += sorted[i].length;
    if (i > 0 && sorted[i].start < sorted[i - 1].start + sorted[i - 1].length) return RangePlan{};
  }
  if (total > size) return RangePlan{};
  plan.kind = RangePlan::Kind::Partial;
  return plan;
}
