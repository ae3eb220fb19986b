// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string_view>

// A Host field value, or the authority of a request target, split as uri-host [ ":" port ]
// (RFC 9112 §3.2, RFC 3986 §3.2.2-3.2.3): an IPv6 or IPvFuture literal in brackets, or a
// registered name of unreserved and sub-delimiter characters and %XX escapes; then a port of
// digits, which may be empty. A host may be empty (RFC 9110 §7.2), but not when a port follows.
struct HostAndPort {
  std::string_view host;  // with its brackets
  std::string_view port;
};
std::optional<HostAndPort> splitHost(std::string_view value);

// Whether splitHost() accepts `value`.
bool validHost(std::string_view value);
