#pragma once

#include <optional>
#include <string>
#include <string_view>

// Collapses doubled slashes and resolves "." and ".." like a file path, always rooted at "/";
// a trailing slash stays (except that the root is just "/").
std::string cleanPath(std::string_view path);

// Appends the percent-decoded `in` to `out`; false when an escape is malformed.
bool percentDecode(std::string_view in, std::string& out);

// Appends `path` to `out` percent-encoded as a URL path: bytes outside the unreserved and
// sub-delimiter sets and ":@/" are escaped, so control bytes can never reach a header raw.
void appendEscapedPath(std::string& out, std::string_view path);

// A Host field value, or the authority of a request target, split as uri-host [ ":" port ]
// (RFC 9112 §3.2, RFC 3986 §3.2.2-3.2.3): an IPv6 or IPvFuture literal in brackets, or a
// registered name of unreserved and sub-delimiter characters and %XX escapes; then a port of
// digits, which may be empty. A host may be empty (RFC 9110 §7.2), but not when a port follows.
struct HostAndPort {
  std::string_view host;  // with its brackets
  std::string_view port;
  bool hasPort = false;
};
std::optional<HostAndPort> splitHost(std::string_view value);

// Whether splitHost() accepts `value`.
bool validHost(std::string_view value);
