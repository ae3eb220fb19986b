// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string_view>

// Follows the request line of a header that is still arriving and tells, as soon as a byte
// shows it, that no request line can follow (RFC 9112 §3: method SP request-target SP
// HTTP-version CRLF), so that bytes which can never begin a request, a TLS hello or other
// junk, are refused at once instead of holding the connection until the header's deadline.
// It refuses nothing the parser of a whole header would accept: the method's bytes are
// tchars, the target's are visible ASCII or obs-text, the version is HTTP/d.d.
class RequestLineCheck {
 public:
  // `head` is the header so far, which only ever grows between calls until reset(); only the
  // bytes not looked at before are looked at now.
  bool canFollow(std::string_view head);
  void reset() { *this = RequestLineCheck(); }

 private:
  enum class Part : std::uint8_t { Method, Target, Version, Done };
  Part part_ = Part::Method;
  std::uint32_t checked_ = 0;    // bytes of the head looked at
  std::uint32_t partStart_ = 0;  // where the current part began
};
