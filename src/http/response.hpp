#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "message.hpp"

// The response a handler builds, kept until it is serialized. One instance is reused for every
// request a thread serves, so its buffers stop growing once they have reached their working size.
class ResponseBuffer final : public ResponseWriter {
 public:
  void reset(bool headRequest);

  void addHeader(std::string_view name, std::string_view value) override;
  void writeHeader(int status) override;
  std::optional<Error> write(std::string_view bytes) override;

  int status() const { return status_ == 0 ? 200 : status_; }
  bool wantsClose() const { return close_; }

  // Appends the interim and final responses: status line, Date, Content-Type (derived from
  // the body when the handler set none), Content-Length, the Connection header when `close`
  // differs from the version's default, the handler's headers, then the body unless HEAD.
  void serializeTo(std::string& out, int requestVersion, bool close, std::string_view date) const;

 private:
  int status_ = 0;
  bool head_ = false;
  bool close_ = false;
  bool hasContentType_ = false;
  std::string interim_;
  std::string headers_;
  std::string body_;
};

// "Sun, 06 Nov 1994 08:49:37 GMT" (RFC 9110 §5.6.7) for `when`.
std::string formatHttpDate(std::time_t when);

// The Date header's value, formatted once a second. Each event loop keeps its own, so no
// lock is needed.
class HttpDate {
 public:
  std::string_view current();

 private:
  std::time_t second_ = -1;
  std::string text_;
};

// Appends "HTTP/1.1 <status> <reason>\r\n".
void appendStatusLine(std::string& out, int status);
