// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string_view>

#include "parse_outcome.hpp"

// Follows the lines of a header that is still arriving and tells, as soon as a byte shows it,
// that no header can follow: that no request line can (RFC 9112 §3: method SP request-target
// SP HTTP-version CRLF), so that bytes which can never begin a request, a TLS hello or other
// junk, are refused at once instead of holding the connection until the header's deadline; or
// that a line after it cannot be a field line (RFC 9112 §5: field-name ":" field-value), which
// is refused there and then too, rather than when the blank line comes, or never does.
// It refuses nothing the parser of a whole header would accept: the method's bytes are
// tchars, the target's are visible ASCII or obs-text, the version is HTTP/d.d, a field's name
// is tchars and its value holds no control byte but HTAB. The line breaks, and folds, are the
// header scan's (header_framing.hpp), which judges the same bytes first.
class RequestLineCheck {
 public:
  // `head` is the header so far, which only ever grows between calls until reset(); only the
  // bytes not looked at before are looked at now. Fine while a header can still follow, else
  // refused as Malformed, with what is wrong: "malformed request line", "bad field" (a name)
  // or "bad value", the words the parser of the whole header uses.
  Result<void, ParseRefusal> check(std::string_view head);
  void reset() { *this = RequestLineCheck(); }

  // Why the request line of `head`, a whole header that the parser's one pass refused, is
  // not one: "bad method", "bad target" or "bad version", by the part in which the first byte
  // that cannot follow stands. The same rules as check(): the grammar is written once.
  static std::string_view problemOf(std::string_view head);

 private:
  enum class Part : std::uint8_t { Method, Target, Version, LineFeed, Name, Value, Done };
  Part part_ = Part::Method;
  std::uint32_t checked_ = 0;    // bytes of the head looked at
  std::uint32_t partStart_ = 0;  // where the current part began
};
