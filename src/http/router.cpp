// SPDX-License-Identifier: Apache-2.0
#include "router.hpp"

#include <algorithm>

#include "html.hpp"
#include "http_status.hpp"
#include "layer_answers.hpp"
#include "path.hpp"
#include "text.hpp"

void redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  w.addHeader("Location", location);
  bool getOrHead = r.method == "GET" || r.method == "HEAD";
  if (getOrHead) w.addHeader("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  if (!getOrHead) return;
  std::string body = "<a href=\"";
  appendEscapedHtml(body, location);
  body += "\">";
  body += reasonPhrase(status);
  body += "</a>.\n";
  (void)w.write(body);  // A redirect always allows a body.
}

void Router::handle(std::string pattern, Handler handler) {
  bool subtree = pattern.ends_with('/');
  routes_.push_back({std::move(pattern), std::move(handler), subtree});
  std::stable_sort(routes_.begin(), routes_.end(), [](const Route& a, const Route& b) {
    return a.pattern.size() > b.pattern.size();
  });
  firstWithin_.assign(routes_.front().pattern.size() + 1, 0);
  for (size_t length = 0, i = routes_.size(); length < firstWithin_.size(); ++length) {
    while (i > 0 && routes_[i - 1].pattern.size() <= length) --i;
    firstWithin_[length] = static_cast<std::uint32_t>(i);
  }
}

void Router::handleFirst(bool (*picks)(const Request&), Handler handler) {
  picks_ = picks;
  picked_ = std::move(handler);
}

namespace {

// Whether `path` begins with `pattern`, which is no longer.
bool hasPrefix(std::string_view path, std::string_view pattern) {
  return sameBytes(path.data(), pattern.data(), pattern.size());
}

}  // namespace

void Router::route(ResponseWriter& w, const Request& r) const {
  if (r.proxy->codeCount != 0 && picks_ != nullptr && picks_(r)) [[unlikely]]
    return picked_(w, r);
  if (r.target == "*") return answerAsteriskTarget(w, r);
  // A CONNECT target names no path; it is routed like "/" and never cleaned.
  std::string_view path = r.path.empty() ? std::string_view("/") : r.path;
  if (!r.pathIsClean && r.method != "CONNECT" && !isCleanPath(path)) {
    std::string location;
    appendEscapedPath(location, cleanPath(path));
    redirect(w, r, withQuery(std::move(location), r.query), 301);
    return;
  }
  // One pass, longest pattern first: the first route that matches is the answer, unless the
  // path is a subtree's root named without its slash (and no pattern is the path itself),
  // which only a pattern one byte longer than the path can show, and so before any match.
  const bool slashed = path.back() == '/';
  bool subtreeRoot = false;
  const size_t reach = path.size() + 1;
  const size_t first = reach < firstWithin_.size() ? firstWithin_[reach] : 0;
  for (auto route = routes_.begin() + static_cast<std::ptrdiff_t>(first); route != routes_.end();
       ++route) {
    const std::string_view pattern = route->pattern;
    if (pattern.size() > path.size()) {
      if (route->subtree && !slashed && pattern.size() == path.size() + 1 &&
          hasPrefix(pattern, path))
        subtreeRoot = true;
      continue;
    }
    if (route->subtree ? !hasPrefix(path, pattern)
                       : pattern.size() != path.size() || !hasPrefix(path, pattern))
      continue;
    // A pattern as long as the path that matches it is the path.
    if (subtreeRoot && pattern.size() != path.size()) break;
    route->handler(w, r);
    return;
  }
  if (subtreeRoot) {
    std::string location;
    appendEscapedPath(location, path);
    location += '/';
    redirect(w, r, withQuery(std::move(location), r.query), 301);
    return;
  }
  // Without a "/" route nothing matches; answer as a file server would.
  answerNotFound(w);
}
