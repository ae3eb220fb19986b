#include "response.hpp"

#include <charconv>
#include <cstdio>
#include <vector>

#include "content_type.hpp"
#include "http_status.hpp"

namespace {

// RFC 9110 §15.3.5, §15.3.6, §15.4.5: these answers carry no content.
bool bodyAllowed(int status) { return status != 204 && status != 205 && status != 304; }

void appendNumber(std::string& out, std::uint64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;  // 24 bytes always hold a 64-bit number.
  out.append(digits, end);
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const HeaderField& f : headers)
    if (equalsIgnoreCase(f.name, name)) return f.value;
  return std::nullopt;
}

std::string formatHttpDate(std::time_t when) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday],
                utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

void appendStatusLine(std::string& out, int status) {
  out += "HTTP/1.1 ";
  appendNumber(out, static_cast<std::uint64_t>(status));
  out += ' ';
  out += reasonPhrase(status);
  out += "\r\n";
}

namespace {

// "HTTP/1.1 200 OK\r\nDate: " for every status a response may carry, built once: the start of
// every answer is then one append.
std::string_view answerStart(int status) {
  static const std::vector<std::string> starts = [] {
    std::vector<std::string> all(1000);
    for (int code = 100; code < 1000; ++code) {
      appendStatusLine(all[static_cast<size_t>(code)], code);
      all[static_cast<size_t>(code)] += "Date: ";
    }
    return all;
  }();
  return starts[static_cast<size_t>(status)];
}

}  // namespace

void ResponseBuffer::reset(bool headRequest) {
  status_ = 0;
  head_ = headRequest;
  close_ = false;
  hasContentType_ = false;
  interim_.clear();
  headers_.clear();
  body_.clear();
}

void ResponseBuffer::addHeader(std::string_view name, std::string_view value) {
  if (status_ != 0) return;  // Headers are fixed once the status is written.
  if (equalsIgnoreCase(name, "Content-Type")) hasContentType_ = true;
  if (equalsIgnoreCase(name, "Connection")) {
    close_ = close_ || equalsIgnoreCase(value, "close");
    return;  // The layer writes Connection itself, from what it decides.
  }
  headers_ += name;
  headers_ += ": ";
  size_t start = headers_.size();
  headers_ += value;
  // A line break inside a value would start a header of its own.
  for (size_t i = start; i < headers_.size(); ++i) {
    char& c = headers_[i];
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  headers_ += "\r\n";
}

void ResponseBuffer::writeHeader(int status) {
  if (status < 100 || status > 999 || status == 101)
    throw InvalidStatus("invalid status code " + std::to_string(status));
  if (status_ != 0) return;  // Only the first status counts.
  if (status < 200) {
    // An interim response cannot end the exchange: send it, and let the page follow as 200.
    appendStatusLine(interim_, status);
    interim_ += "\r\n";
    return;
  }
  status_ = status;
}

std::optional<Error> ResponseBuffer::write(std::string_view bytes) {
  if (status_ == 0) status_ = 200;
  if (!bodyAllowed(status_)) {
    if (bytes.empty()) return std::nullopt;
    return Error{"http: response status " + std::to_string(status_) + " allows no body"};
  }
  body_ += bytes;
  return std::nullopt;
}

std::string_view HttpDate::current() {
  std::time_t now = std::time(nullptr);
  if (now != second_) {
    second_ = now;
    text_ = formatHttpDate(now);
  }
  return text_;
}

void ResponseBuffer::serializeTo(std::string& out, int requestVersion, bool close,
                                 std::string_view date) const {
  // RFC 9110 §15.2: no 1xx response goes to an HTTP/1.0 client.
  if (requestVersion >= 11) out += interim_;
  int code = status();
  out += answerStart(code);
  out += date;
  out += "\r\n";
  if (bodyAllowed(code)) {
    if (!hasContentType_ && !body_.empty()) {
      out += "Content-Type: ";
      out += sniffContentType(body_);
      out += "\r\n";
    }
    out += "Content-Length: ";
    appendNumber(out, body_.size());
    out += "\r\n";
  } else if (code == 205) {
    // RFC 9110 §15.3.6: a 205 says its content is empty (a 204 must not, §8.6).
    out += "Content-Length: 0\r\n";
  }
  if (close && requestVersion >= 11) out += "Connection: close\r\n";
  if (!close && requestVersion < 11) out += "Connection: keep-alive\r\n";
  out += headers_;
  out += "\r\n";
  if (!head_ && bodyAllowed(code)) out += body_;
}
