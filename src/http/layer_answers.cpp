// SPDX-License-Identifier: Apache-2.0
#include "layer_answers.hpp"

#include "http_status.hpp"
#include "response.hpp"
#include "text.hpp"

namespace {

// Every short plain-text answer takes this one shape: its type, its status, and a body of one
// line made of `pieces`, its line feed included. Written piece by piece, the line costs no
// allocation of its own.
template <typename... Pieces>
void answerPlainText(ResponseWriter& w, int status, bool noSniff, Pieces... pieces) {
  w.addHeader("Content-Type", "text/plain; charset=utf-8");
  if (noSniff) w.addHeader("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  // The statuses answered here all allow a body.
  (..., (void)w.write(std::string_view(pieces)));
}

}  // namespace

void answerStatusText(ResponseWriter& w, int status, std::string_view detail) {
  const Decimal code(status);
  std::string_view reason = reasonPhrase(status);
  if (detail.empty()) return answerPlainText(w, status, false, code.view(), " ", reason, "\n");
  answerPlainText(w, status, false, code.view(), " ", reason, ": ", detail, "\n");
}

void appendRefusal(std::string& out, int status, std::string_view detail, std::string_view date,
                   bool headRequest) {
  ResponseBuffer response;
  response.reset(headRequest);
  answerStatusText(response, status, detail);
  // Announce the close whatever the version: the connection ends here either way.
  response.serializeTo(out, 11, true, date);
}

void answerNotFound(ResponseWriter& w) { answerPlainText(w, 404, true, "404 page not found\n"); }

void answerAsteriskTarget(ResponseWriter& w, const Request& r) {
  // The route table's rule: an HTTP/1.1 connection ends with this 400, announced. An HTTP/1.0
  // one follows its version's own rule, closing unless the client asked to keep it, as every
  // other answer on it does; the session turns the header into the ending.
  if (r.version >= 11) w.addHeader("Connection", "close");
  w.writeHeader(400);
}
