// SPDX-License-Identifier: Apache-2.0
#include "request_line.hpp"

#include "byte_classes.hpp"

namespace {

bool isTokenChar(unsigned char c) { return byte_class::kTable[c] & byte_class::kToken; }

// What a request target may hold, as the parser reads it: anything but controls and space.
bool isTargetByte(unsigned char c) { return byte_class::kTable[c] & byte_class::kTarget; }

}  // namespace

bool RequestLineCheck::canFollow(std::string_view head) {
  constexpr std::string_view kVersion = "HTTP/d.d\r";
  for (size_t i = checked_; i < head.size() && part_ != Part::Done; ++i) {
    const auto c = static_cast<unsigned char>(head[i]);
    const size_t at = i - partStart_;
    switch (part_) {
      case Part::Method:
        if (c == ' ' && at > 0)
          part_ = Part::Target, partStart_ = static_cast<std::uint32_t>(i + 1);
        else if (!isTokenChar(c))
          return false;
        break;
      case Part::Target:
        if (c == ' ' && at > 0)
          part_ = Part::Version, partStart_ = static_cast<std::uint32_t>(i + 1);
        else if (!isTargetByte(c))
          return false;
        break;
      case Part::Version:
        if (kVersion[at] == 'd' ? (c < '0' || c > '9')
                                : c != static_cast<unsigned char>(kVersion[at]))
          return false;
        if (at + 1 == kVersion.size()) part_ = Part::Done;  // the line's end is the header scan's
        break;
      case Part::Done:
        break;
    }
  }
  checked_ = static_cast<std::uint32_t>(head.size());
  return true;
}
