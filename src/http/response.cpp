// SPDX-License-Identifier: Apache-2.0
#include "response.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "content_type.hpp"
#include "http_status.hpp"

namespace {

// A line break inside a header value would start a header of its own: CR, LF and NUL become
// spaces. Eight bytes at a time are passed over when none is below 14 (CR is 13), which is
// nearly always.
void blankLineBreaks(char* begin, char* end) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  char* c = begin;
  while (end - c >= 8) {
    std::uint64_t word;
    std::memcpy(&word, c, sizeof word);
    bool anyLow = ((word - 14 * ones) & ~word & (0x80 * ones)) != 0;
    if (!anyLow) {
      c += 8;
      continue;
    }
    for (char* stop = c + 8; c != stop; ++c)
      if (*c == '\r' || *c == '\n' || *c == '\0') *c = ' ';
  }
  for (; c != end; ++c)
    if (*c == '\r' || *c == '\n' || *c == '\0') *c = ' ';
}

// Writes the date as "Sun, 06 Nov 1994 08:49:37 GMT" (RFC 9110 §5.6.7), 29 bytes, and a NUL
// into `text`, and returns the date's length.
size_t writeHttpDate(std::time_t when, char (&text)[40]) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&when, &utc);
  int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday],
                        utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour,
                        utc.tm_min, utc.tm_sec);
  return n > 0 ? std::min(static_cast<size_t>(n), sizeof text - 1) : 0;
}

}  // namespace

void appendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
  // The line is laid down whole, then its value cleaned where it lies.
  size_t at = out.size();
  out.resize(at + name.size() + value.size() + 4);
  char* p = out.data() + at;
  if (!name.empty()) std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = ':';
  *p++ = ' ';
  char* valueStart = p;
  if (!value.empty()) std::memcpy(p, value.data(), value.size());
  p += value.size();
  blankLineBreaks(valueStart, p);
  p[0] = '\r';
  p[1] = '\n';
}

void appendStatusLine(std::string& out, int status) {
  out += "HTTP/1.1 ";
  out += Decimal(status).view();
  out += ' ';
  out += reasonPhrase(status);
  out += "\r\n";
}

namespace {

// "HTTP/1.1 200 OK\r\nDate: " for every status a response may carry, built once: the start of
// every answer is then one copy.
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

// What follows the Date's value up to the Content-Length digits, for a status that allows a
// body and a type that was sniffed, built once for each type sniffing finds.
std::string typeBlock(std::string_view type) {
  return "\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: ";
}

// One for each type sniffing finds, made when the program starts.
const std::string htmlTypeBlock = typeBlock(kHtmlType);
const std::string textTypeBlock = typeBlock(kTextType);
const std::string binaryTypeBlock = typeBlock(kBinaryType);

}  // namespace

void ResponseBuffer::reset(bool headRequest) {
  status_ = 0;
  head_ = headRequest;
  close_ = false;
  hasContentType_ = false;
  interim_.clear();
  headers_.clear();
  pieces_.clear();
  copied_.clear();
  bodySize_ = 0;
  openingType_ = {};
}

void ResponseBuffer::addHeader(std::string_view name, std::string_view value) {
  if (status_ != 0) return;  // Headers are fixed once the status is written.
  // Two names are the writer's own concern; a name of another length is neither.
  if (name.size() == 12 && equalsIgnoreCase(name, "Content-Type")) hasContentType_ = true;
  if (name.size() == 10 && equalsIgnoreCase(name, "Connection")) {
    close_ = close_ || equalsIgnoreCase(value, "close");
    return;  // The layer writes Connection itself, from what it decides.
  }
  appendHeaderLine(headers_, name, value);
}

std::optional<Error> ResponseBuffer::addHeaderLines(std::string_view lines, bool namesType) {
  if (status_ != 0) return std::nullopt;  // As for addHeader: fixed once the status is written.
  hasContentType_ = hasContentType_ || namesType;
  headers_ += lines;
  return std::nullopt;
}

void ResponseBuffer::writeHeader(int status) {
  if (status < 100 || status > 999 || status == 101)
    throw InvalidStatus("invalid status code " + std::to_string(status));
  if (status_ != 0) return;  // Only the first status counts.
  if (status < 200) {
    // An interim response cannot end the session: send it, and let the page follow as 200.
    appendStatusLine(interim_, status);
    interim_ += "\r\n";
    return;
  }
  status_ = status;
}

[[gnu::cold]] std::optional<Error> ResponseBuffer::refuseBody() const {
  return Error{"http: response status " + std::to_string(status_) + " allows no body"};
}

std::optional<Error> ResponseBuffer::write(std::string_view bytes) {
  if (!admitBody(bytes.size())) return refuseBody();
  if (bytes.empty()) return std::nullopt;
  // Copies that follow one another make one piece.
  if (!pieces_.empty() && pieces_.back().lasting == nullptr)
    pieces_.back().size += bytes.size();
  else
    pieces_.push_back({nullptr, copied_.size(), bytes.size()});
  copied_ += bytes;
  bodySize_ += bytes.size();
  return std::nullopt;
}

std::optional<Error> ResponseBuffer::writeLasting(std::string_view bytes) {
  if (!admitBody(bytes.size())) return refuseBody();
  if (bytes.empty()) return std::nullopt;
  pieces_.push_back({bytes.data(), 0, bytes.size()});
  bodySize_ += bytes.size();
  return std::nullopt;
}

std::optional<Error> ResponseBuffer::writeLastingOpening(std::string_view bytes,
                                                         std::string_view type) {
  bool opens = bodySize_ == 0;
  std::optional<Error> refused = writeLasting(bytes);
  if (!refused && opens && !bytes.empty()) openingType_ = type;
  return refused;
}

std::string_view ResponseBuffer::bodyStart(char (&scratch)[512]) const {
  size_t wanted = std::min(bodySize_, sizeof scratch);
  size_t got = 0;
  for (const Piece& piece : pieces_) {
    const char* data = piece.lasting != nullptr ? piece.lasting : copied_.data() + piece.offset;
    // Most bodies begin with a piece long enough to sniff by itself.
    if (got == 0 && piece.size >= wanted) return {data, wanted};
    size_t n = std::min(piece.size, wanted - got);
    std::memcpy(scratch + got, data, n);
    got += n;
    if (got == wanted) break;
  }
  return {scratch, got};
}

std::string_view HttpDate::current() {
  std::time_t now = std::time(nullptr);
  if (now != second_) {
    second_ = now;
    size_ = writeHttpDate(now, text_);
  }
  return {text_, size_};
}

std::string_view ResponseBuffer::afterDate(int status, std::string_view sniffed) const {
  // RFC 9110 §15.3.6: a 205 says its content is empty (a 204 must not, §8.6).
  if (!bodyAllowed(status)) return status == 205 ? "\r\nContent-Length: 0\r\n" : "\r\n";
  if (sniffed.empty()) return "\r\nContent-Length: ";
  // Sniffing and the pages' openings give its own views, known by address; any other type
  // said for an opening is matched by its bytes.
  if (sniffed.data() == kHtmlType.data()) return htmlTypeBlock;
  if (sniffed.data() == kTextType.data()) return textTypeBlock;
  if (sniffed.data() == kBinaryType.data()) return binaryTypeBlock;
  if (sniffed == kHtmlType) return htmlTypeBlock;
  if (sniffed == kTextType) return textTypeBlock;
  if (sniffed == kBinaryType) return binaryTypeBlock;
  otherTypeBlock_ = typeBlock(sniffed);
  return otherTypeBlock_;
}

void ResponseBuffer::serializeTo(std::string& out, int requestVersion, bool close,
                                 std::string_view date) const {
  int code = status();
  bool withBody = bodyAllowed(code);
  std::string_view sniffed;
  if (withBody && !hasContentType_ && bodySize_ > 0) {
    char scratch[512];
    sniffed = !openingType_.empty() ? openingType_ : sniffContentType(bodyStart(scratch));
  }
  // The header is prepared but for the date and the length's digits: the status line, the
  // type's block and the Connection line are each made once.
  std::string_view start = answerStart(code);
  std::string_view typeLines = afterDate(code, sniffed);
  // The type's block ends in "Content-Length: " when the status allows a body; its value follows.
  const Decimal length(bodySize_);
  std::string_view lengthValue = withBody ? length.view() : std::string_view();
  std::string_view lengthEnd = withBody ? std::string_view("\r\n") : std::string_view();
  std::string_view connection;
  if (close && requestVersion >= 11) connection = "Connection: close\r\n";
  if (!close && requestVersion < 11) connection = "Connection: keep-alive\r\n";
  // RFC 9110 §15.2: no 1xx response goes to an HTTP/1.0 client.
  std::string_view interim = requestVersion >= 11 ? std::string_view(interim_) : std::string_view();
  bool withBytes = !head_ && withBody;

  // The header is laid down in one piece: one size check and no per-piece bookkeeping.
  size_t headerSize = interim.size() + start.size() + date.size() + typeLines.size() +
                      lengthValue.size() + lengthEnd.size() + connection.size() + headers_.size() +
                      2;
  size_t at = out.size();
  out.reserve(at + headerSize + (withBytes ? bodySize_ : 0));
  out.resize(at + headerSize);
  char* p = out.data() + at;
  auto put = [&p](std::string_view piece) {
    if (piece.empty()) return;
    std::memcpy(p, piece.data(), piece.size());
    p += piece.size();
  };
  put(interim);
  put(start);
  put(date);
  put(typeLines);
  put(lengthValue);
  put(lengthEnd);
  put(connection);
  put(headers_);
  put("\r\n");
  if (!withBytes) return;
  for (const Piece& piece : pieces_)
    out.append(piece.lasting != nullptr ? piece.lasting : copied_.data() + piece.offset,
               piece.size);
}
