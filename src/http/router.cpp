// SPDX-License-Identifier: Apache-2.0
#include "router.hpp"

#include <algorithm>
#include <cstring>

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
  firstWithin_.assign(routes_.front().pattern.size() + 1, 0);
  for (size_t length = 0, i = routes_.size(); length < firstWithin_.size(); ++length) {
    while (i > 0 && routes_[i - 1].pattern.size() <= length) --i;
    firstWithin_[length] = static_cast<std::uint32_t>(i);
  }
}

namespace {

template <typename W>
W load(const char* p) {
  W w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether `path` begins with `pattern`, which is no longer: a word at a time, the last word
// overlapping the one before, as patterns are a few bytes long and a call to memcmp would cost
// more than the compare.
bool hasPrefix(std::string_view path, std::string_view pattern) {
  const size_t n = pattern.size();
  const char* a = path.data();
  const char* b = pattern.data();
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8)
      if (load<std::uint64_t>(a + i) != load<std::uint64_t>(b + i)) return false;
    return load<std::uint64_t>(a + n - 8) == load<std::uint64_t>(b + n - 8);
  }
  if (n >= 4)
    return load<std::uint32_t>(a) == load<std::uint32_t>(b) &&
           load<std::uint32_t>(a + n - 4) == load<std::uint32_t>(b + n - 4);
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace

void Router::route(ResponseWriter& w, const Request& r) const {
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
