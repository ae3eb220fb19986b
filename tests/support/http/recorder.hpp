// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client.hpp"
#include "message.hpp"
#include "router.hpp"

// A handler's answer read back from the bytes the real response writer serialized, as a
// client would read it.
struct RecordedAnswer : RawResponse {
  std::string bytes;         // everything serialized, interim answers first
  std::vector<int> interim;  // the 1xx statuses sent ahead of the answer
  bool closes = false;       // the connection ends after it
};

// Runs `handler` on `request` through the real response writer, reset and serialized as the
// session does it: a handler is held to everything the writer refuses (its InvalidStatus
// reaches the caller, as it reaches the session), HEAD leaves the body out, and the version
// and the handler's Connection field decide the ending. The request must carry no Connection
// field of its own: the ending modelled is the version's default.
RecordedAnswer record(const Handler& handler, const Request& request);
RecordedAnswer record(const Router& router, const Request& request);

// A request for `path` as the HTTP layer would hand it over (path already decoded by hand).
inline Request makeRequest(std::string_view method, std::string_view path,
                           std::string_view query = {}, std::string_view host = "example.test") {
  Request r;
  r.method = method;
  r.target = path;
  r.path = path;
  r.query = query;
  r.host = host;
  return r;
}
