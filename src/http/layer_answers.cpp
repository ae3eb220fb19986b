#include "layer_answers.hpp"

#include "http_status.hpp"
#include "response.hpp"

void appendRefusal(std::string& out, int status, std::string_view detail, std::string_view date) {
  std::string body = std::to_string(status);
  body += ' ';
  body += reasonPhrase(status);
  if (!detail.empty()) {
    body += ": ";
    body += detail;
  }
  body += '\n';
  ResponseBuffer response;
  response.reset(false);
  response.addHeader("Content-Type", "text/plain; charset=utf-8");
  response.writeHeader(status);
  (void)response.write(body);  // These statuses all allow a body.
  // Announce the close whatever the version: the connection ends here either way.
  response.serializeTo(out, 11, true, date);
}

void answerNotFound(ResponseWriter& w) {
  w.addHeader("Content-Type", "text/plain; charset=utf-8");
  w.addHeader("X-Content-Type-Options", "nosniff");
  w.writeHeader(404);
  (void)w.write("404 page not found\n");  // 404 always allows a body.
}

void answerAsteriskTarget(ResponseWriter& w, const Request& r) {
  if (r.version >= 11) w.addHeader("Connection", "close");
  w.writeHeader(400);
}
