// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string_view>

// A request target split into its parts (RFC 9112 §3.2).
struct RequestTarget {
  std::string_view rawPath;    // still percent-encoded; empty for authority-form
  std::string_view query;      // without the '?'
  std::string_view authority;  // for absolute-form and authority-form
  bool hasAuthority = false;
};

// Splits `target`, whose bytes are known to be visible ASCII or obs-text, as the request
// line's scan (target_scan.hpp) leaves them: origin-form ("/p?q"), absolute-form
// ("http://host/p?q"), "*", and authority-form ("host:port") only when `connect`. Nothing when
// the target is malformed, names a user, or has an authority with no host, a host outside the
// grammar of splitHost(), or (authority-form) no port. `hasQuery` says whether the target
// holds a '?', which that scan saw too.
std::optional<RequestTarget> splitRequestTarget(std::string_view target, bool connect,
                                                bool hasQuery = true);
