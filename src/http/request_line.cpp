// SPDX-License-Identifier: Apache-2.0
#include "request_line.hpp"

#include "byte_classes.hpp"

Result<void, ParseRefusal> RequestLineCheck::check(std::string_view head) {
  using byte_class::of;
  constexpr std::string_view kVersion = "HTTP/d.d\r";
  auto refused = [](std::string_view why) {
    return ParseRefusal{ParseRefusal::Fault::Malformed, 0, why};
  };
  constexpr std::string_view kBadLine = "malformed request line";
  for (size_t i = checked_; i < head.size() && part_ != Part::Done; ++i) {
    const char c = head[i];
    const size_t at = i - partStart_;
    auto next = [&](Part part) { part_ = part, partStart_ = static_cast<std::uint32_t>(i + 1); };
    switch (part_) {
      case Part::Method:
        if (c == ' ' && at > 0)
          next(Part::Target);
        else if (!(of(c) & byte_class::kToken))
          return refused(kBadLine);
        break;
      case Part::Target:
        if (c == ' ' && at > 0)
          next(Part::Version);
        else if (!(of(c) & byte_class::kTarget))
          return refused(kBadLine);
        break;
      case Part::Version:
        if (kVersion[at] == 'd' ? !(of(c) & byte_class::kDigit) : c != kVersion[at])
          return refused(kBadLine);
        if (at + 1 == kVersion.size()) next(Part::LineFeed);
        break;
      case Part::LineFeed:  // after a CR: the scan has judged this byte
        next(Part::Name);
        break;
      case Part::Name:
        // The blank line is the parser's to read, and a line that begins with white space
        // (a fold) the scan's to refuse.
        if (at == 0 && (c == '\r' || byte_class::isOws(c)))
          part_ = Part::Done;
        else if (c == ':' && at > 0)
          next(Part::Value);
        else if (!(of(c) & byte_class::kToken))
          return refused("bad field");
        break;
      case Part::Value:
        if (c == '\r')
          next(Part::LineFeed);
        else if ((of(c) & byte_class::kValueStop) && c != '\n')  // a bare LF is the scan's
          return refused("bad value");
        break;
      case Part::Done:
        break;
    }
  }
  checked_ = static_cast<std::uint32_t>(head.size());
  return {};
}

std::string_view RequestLineCheck::problemOf(std::string_view head) {
  RequestLineCheck line;
  (void)line.check(head);
  switch (line.part_) {
    case Part::Method:
      return "bad method";
    case Part::Target:
      return "bad target";
    default:
      return "bad version";
  }
}
