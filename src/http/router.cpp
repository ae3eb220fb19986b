// SPDX-License-Identifier: Apache-2.0
#include "router.hpp"

#include <algorithm>

#include "html.hpp"
#include "layer_answers.hpp"
#include "path.hpp"

void redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  w.addHeader("Location", location);
  bool getOrHead = r.method == "GET" || r.method == "HEAD";
  if (getOrHead) w.addHeader("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  if (!getOrHead) return;
  std::string body = "<a href=\"";
  appendEscapedHtml(body, location);
  body += "\">Moved Permanently</a>.\n";
  (void)w.write(body);  // A 301 always allows a body.
}

void Router::handle(std::string pattern, Handler handler) {
  bool subtree = pattern.ends_with('/');
  routes_.push_back({std::move(pattern), std::move(handler), subtree});
  std::stable_sort(routes_.begin(), routes_.end(), [](const Route& a, const Route& b) {
    return a.pattern.size() > b.pattern.size();
  });
}

const Router::Route* Router::match(std::string_view path) const {
  for (const Route& route : routes_) {
    std::string_view pattern = route.pattern;
    if (route.subtree ? path.starts_with(pattern) : path == pattern) return &route;
  }
  return nullptr;
}

bool Router::isSubtreeRootWithoutSlash(std::string_view path) const {
  if (path.ends_with('/')) return false;
  bool exact = false, subtree = false;
  for (const Route& route : routes_) {
    // Patterns come longest first: once one is shorter than the path, none that follow can be
    // the path, or the path and a slash.
    if (route.pattern.size() < path.size()) break;
    exact = exact || route.pattern == path;
    subtree = subtree || (route.subtree && route.pattern.size() == path.size() + 1 &&
                          route.pattern.starts_with(path));
  }
  return subtree && !exact;
}

void Router::route(ResponseWriter& w, const Request& r) const {
  if (r.target == "*") return answerAsteriskTarget(w, r);
  // A CONNECT target names no path; it is routed like "/" and never cleaned.
  std::string_view path = r.path.empty() ? std::string_view("/") : r.path;
  if (r.method != "CONNECT" && !isCleanPath(path)) {
    std::string location;
    appendEscapedPath(location, cleanPath(path));
    redirect(w, r, withQuery(std::move(location), r.query), 301);
    return;
  }
  if (isSubtreeRootWithoutSlash(path)) {
    std::string location;
    appendEscapedPath(location, path);
    location += '/';
    redirect(w, r, withQuery(std::move(location), r.query), 301);
    return;
  }
  if (const Route* route = match(path)) {
    route->handler(w, r);
    return;
  }
  // Without a "/" route nothing matches; answer as a file server would.
  answerNotFound(w);
}
