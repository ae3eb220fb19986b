// SPDX-License-Identifier: Apache-2.0
#include "request_target.hpp"

#include "host.hpp"

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool validScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s)
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  return true;
}

void splitQuery(std::string_view pathAndQuery, RequestTarget& t, bool hasQuery) {
  auto q = hasQuery ? pathAndQuery.find('?') : std::string_view::npos;
  t.rawPath = pathAndQuery.substr(0, q);
  if (q != std::string_view::npos) t.query = pathAndQuery.substr(q + 1);
}

}  // namespace

std::optional<RequestTarget> splitRequestTarget(std::string_view target, bool connect,
                                                bool hasQuery) {
  if (target.empty()) return std::nullopt;
  RequestTarget t;
  // "*" (RFC 9112 §3.2.4) has no path, query or authority; the route table refuses it.
  if (target == "*") return t;
  if (target[0] == '/') {
    splitQuery(target, t, hasQuery);
    return t;
  }
  auto schemeEnd = target.find("://");
  if (schemeEnd != std::string_view::npos && validScheme(target.substr(0, schemeEnd))) {
    std::string_view rest = target.substr(schemeEnd + 3);
    auto authorityEnd = rest.find_first_of("/?");
    t.authority = rest.substr(0, authorityEnd);
    t.hasAuthority = true;
    // RFC 9110 §4.2.4: an http(s) URI with userinfo is invalid; §4.2.1: so is one with an
    // empty host, and the host is what a target in absolute form is served for.
    if (t.authority.find('@') != std::string_view::npos) return std::nullopt;
    std::optional<HostAndPort> host = splitHost(t.authority);
    if (!host || host->host.empty()) return std::nullopt;
    std::string_view pathAndQuery =
        authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
    splitQuery(pathAndQuery, t, hasQuery);
    if (t.rawPath.empty()) t.rawPath = "/";
    return t;
  }
  // RFC 9112 §3.2.3: authority-form is uri-host ":" port; RFC 9110 §9.3.6: there is no
  // default port for CONNECT.
  std::optional<HostAndPort> host = connect ? splitHost(target) : std::nullopt;
  if (!host || host->host.empty() || host->port.empty()) return std::nullopt;
  t.authority = target;
  t.hasAuthority = true;
  return t;
}
