// SPDX-License-Identifier: Apache-2.0
#include "recorder.hpp"

#include <stdexcept>

#include "response.hpp"

RecordedAnswer record(const Handler& handler, const Request& request) {
  if (request.header("Connection"))
    throw std::invalid_argument("record() models requests without a Connection field");
  ResponseBuffer response;
  response.reset(request.isHead());
  handler(response, request);
  // As the session decides it for a request without a Connection field (RFC 9112 §9.3):
  // HTTP/1.1 stays open unless the handler asks to close, HTTP/1.0 closes.
  bool close = request.version < 11 || response.wantsClose();
  HttpDate date;
  RecordedAnswer answer;
  response.serializeTo(answer.bytes, request.version, close, date.current());

  std::string_view rest = answer.bytes;
  for (;;) {
    RawResponse part;
    size_t used = parseResponse(rest, request.isHead(), part);
    if (used == 0) throw std::runtime_error("the answer is cut short: " + answer.bytes);
    rest.remove_prefix(used);
    if (part.status >= 200) {
      static_cast<RawResponse&>(answer) = std::move(part);
      break;
    }
    answer.interim.push_back(part.status);
  }
  if (!rest.empty()) throw std::runtime_error("bytes after the answer: " + std::string(rest));
  // Read back from the answer itself, as a client knows it (RFC 9112 §9.3).
  std::optional<std::string> connection = answer.header("Connection");
  answer.closes = request.version >= 11 ? connection == "close" : connection != "keep-alive";
  if (answer.closes != close) throw std::runtime_error("the answer misstates its ending");
  return answer;
}

RecordedAnswer record(const Router& router, const Request& request) {
  return record([&router](ResponseWriter& w, const Request& r) { router.route(w, r); }, request);
}
