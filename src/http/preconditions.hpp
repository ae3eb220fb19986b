// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string_view>

#include "message.hpp"

// What a request's conditional fields (RFC 9110 §13.1) leave to do with a representation that
// exists and has the strong entity-tag `etag` (quotes included; empty when it has none) and no
// modification date. They are weighed in the order of §13.2.2: If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since; the two dates are ignored, as they must be for a
// representation without one (§13.1.3, §13.1.4).
enum class Precondition {
  Proceed,      // answer as if there were no conditions
  NotModified,  // 304 (GET or HEAD, and If-None-Match matched)
  Failed,       // 412
};
Precondition evaluatePreconditions(const Request& r, std::string_view etag);

// Whether a Range may apply as far as the request's If-Range goes (§13.1.5): when there is
// none, or when it is a strong tag equal to `etag`. A date never holds here, as there is no
// Last-Modified to equal it.
bool ifRangeHolds(const Request& r, std::string_view etag);
