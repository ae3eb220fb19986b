// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

// One satisfiable range of a representation: `length` bytes from `start`.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// What to answer for a Range header (RFC 9110 §14) against a representation of `size` bytes.
struct RangePlan {
  enum class Kind { Whole, Partial, Unsatisfiable };
  // More ranges than this are answered with the whole representation.
  static constexpr size_t kMaxRanges = 16;

  Kind kind = Kind::Whole;
  std::array<ByteRange, kMaxRanges> ranges{};
  size_t count = 0;
};

// Plans the answer. A missing or malformed header, an If-Range that does not hold
// (`ifRangeFailed`, RFC 9110 §13.1.5), and range sets that overlap, add up to more than the
// representation or are too many, all give the whole representation, so no request can
// multiply the output.
RangePlan planRanges(std::optional<std::string_view> range, bool ifRangeFailed, std::uint64_t size);
