// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "message.hpp"

// The route table. A pattern ending in "/" names a subtree (itself and every path below);
// any other pattern names one exact path. The longest matching pattern wins; methods and
// hosts play no part.
class Router {
 public:
  void handle(std::string pattern, Handler handler);
  // A request with an X-Code that `picks` takes goes to `handler` before any routing by its
  // path, whatever that path is: a proxy asks with it for an answer in place of the path's.
  void handleFirst(bool (*picks)(const Request&), Handler handler);

  // Routes one request: "*" targets are refused, unclean paths and subtree roots named without
  // their slash are redirected, and everything else goes to the best matching handler.
  void route(ResponseWriter& w, const Request& r) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
    bool subtree;  // the pattern ends in "/"
  };

  std::vector<Route> routes_;  // longest pattern first
  bool (*picks_)(const Request&) = nullptr;
  Handler picked_;
  // For each length, the first route whose pattern is no longer: a path need not be held
  // against a pattern more than one byte longer than itself.
  std::vector<std::uint32_t> firstWithin_;
};

// Answers `status` with a Location of `location` and, for GET and HEAD, a short HTML body
// linking to it.
void redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);
