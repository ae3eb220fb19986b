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
  void serializeTo(std::string& out, int requestVersion, bool close) const;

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

// Appends "HTTP/1.1 <status> <reason>\r\n".
void appendStatusLine(std::string& out, int status);

// Appends a complete short plain-text answer that closes the connection, for requests the
// HTTP layer refuses before any handler sees them.
void appendErrorResponse(std::string& out, int status, std::string_view detail);
