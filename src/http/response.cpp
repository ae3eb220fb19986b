// SPDX-License-Identifier: Apache-2.0
#include "response.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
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

// The Connection lines the layer writes; the kept headers know which they hold by address.
constexpr std::string_view kConnectionClose = "Connection: close\r\n";
constexpr std::string_view kConnectionKeepAlive = "Connection: keep-alive\r\n";

// Values put into pages (host names) are mostly 4 to 16 bytes: two moves that may overlap copy
// them with no call.
void copyShort(char* to, std::string_view bytes) {
  size_t n = bytes.size();
  const char* from = bytes.data();
  if (n >= 8 && n <= 16) {
    std::uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &tail, 4);
  } else if (n != 0) {
    std::memcpy(to, from, n);
  }
}

char* lay(char* p, std::string_view bytes) {
  std::memcpy(p, bytes.data(), bytes.size());
  return p + bytes.size();
}

}  // namespace

void ResponseBuffer::addHeader(std::string_view name, std::string_view value) {
  if (status_ != 0) return;  // Headers are fixed once the status is written.
  // Two names are the writer's own concern; a name of another length is neither.
  if (name.size() == 12 && equalsIgnoreCase(name, "Content-Type")) hasContentType_ = true;
  if (name.size() == 10 && equalsIgnoreCase(name, "Connection")) {
    close_ = close_ || equalsIgnoreCase(value, "close");
    return;  // The layer writes Connection itself, from what it decides.
  }
  if (!lines_.empty()) {
    headers_.assign(lines_);
    lines_ = {};
  }
  appendHeaderLine(headers_, name, value);
}

void ResponseBuffer::addHeaderLines(std::string_view lines, bool namesType) {
  if (status_ != 0) return;  // As for addHeader: fixed once the status is written.
  hasContentType_ = hasContentType_ || namesType;
  // The lines outlive the answer: when they come first, as a file's do, they are not copied.
  if (headers_.empty() && lines_.empty()) {
    lines_ = lines;
    return;
  }
  copyLines(lines);
}

void ResponseBuffer::writeHeaderWithLines(int status, std::string_view lines, bool namesType) {
  // A page's lines are its only fields, and its status a final one, as nearly always.
  if (static_cast<unsigned>(status - 200) < 800 && status_ == 0 && headers_.empty() &&
      lines_.empty()) [[likely]] {
    if (namesType) hasContentType_ = true;
    lines_ = lines;
    status_ = status;
    return;
  }
  ResponseWriter::writeHeaderWithLines(status, lines, namesType);
}

[[gnu::noinline]] void ResponseBuffer::copyLines(std::string_view lines) {
  if (!lines_.empty()) {
    headers_.assign(lines_);
    lines_ = {};
  }
  headers_ += lines;
}

[[noreturn, gnu::cold, gnu::noinline]] void ResponseBuffer::throwInvalidStatus(int status) {
  throw InvalidStatus("invalid status code " + std::to_string(status));
}

void ResponseBuffer::writeHeader(int status) {
  // Nearly always a final status, and the first: that one is taken with one test of each.
  if (static_cast<unsigned>(status - 200) < 800 && status_ == 0) [[likely]] {
    status_ = status;
    return;
  }
  if (status < 100 || status > 999 || status == 101) throwInvalidStatus(status);
  if (status_ != 0) return;  // Only the first status counts.
  // No 1xx goes out, though clients must take one unasked (RFC 9110 §15.2): a common proxy takes
  // it for the final answer and then waits for one more, or relays it alone. The page follows
  // as 200.
  if (status < 200) return;
  status_ = status;
}

[[gnu::cold, gnu::noinline]] Error ResponseBuffer::refusal() const {
  return Error{"http: response status " + std::to_string(status()) + " allows no body"};
}

[[gnu::noinline]] void ResponseBuffer::growCopied(size_t more) {
  size_t capacity = std::max(copiedCapacity_ * 2, std::max(copiedSize_ + more, size_t{1024}));
  auto grown = std::make_unique_for_overwrite<char[]>(capacity);
  if (copiedSize_ != 0) std::memcpy(grown.get(), copied_.get(), copiedSize_);
  copied_ = std::move(grown);
  copiedCapacity_ = capacity;
}

[[gnu::noinline]] void ResponseBuffer::growPieces() {
  size_t capacity = std::max(pieceCapacity_ * 2, size_t{16});
  auto grown = std::make_unique_for_overwrite<Piece[]>(capacity);
  std::copy(pieces_.get(), pieces_.get() + pieceCount_, grown.get());
  pieces_ = std::move(grown);
  pieceCapacity_ = capacity;
}

inline void ResponseBuffer::copyIn(std::string_view bytes) {
  size_t n = bytes.size();
  if (n == 0) return;
  if (copiedCapacity_ - copiedSize_ < n) growCopied(n);
  std::memcpy(copied_.get() + copiedSize_, bytes.data(), n);
  noteCopied(n);
}

inline void ResponseBuffer::keepLasting(std::string_view bytes) {
  if (bytes.empty()) return;
  addPiece({bytes.data(), 0, bytes.size()});
  bodySize_ += bytes.size();
}

// A short run after copied bytes is copied onto them: one piece fewer to put out costs more
// than copying it twice. Out of line, so that writeLasting's common paths make no call.
// keepLasting once the pieces have grown, out of line for the same reason.
[[gnu::noinline]] bool ResponseBuffer::keepWithRoom(std::string_view bytes) {
  growPieces();
  keepLasting(bytes);
  return true;
}

[[gnu::noinline]] bool ResponseBuffer::copyOntoLast(std::string_view bytes) {
  std::memcpy(copied_.get() + copiedSize_, bytes.data(), bytes.size());
  pieces_[pieceCount_ - 1].size += bytes.size();
  copiedSize_ += bytes.size();
  bodySize_ += bytes.size();
  return true;
}

bool ResponseBuffer::write(std::string_view bytes, std::string_view lasting) {
  // One refusal for both, as two writes would give: the first that has bytes is refused.
  size_t n = bytes.size() + lasting.size();
  if (!admitBody(n)) [[unlikely]]
    return false;
  if (lasting.empty()) {
    copyIn(bytes);
    return true;
  }
  if (lasting.size() > kShortRun) {
    copyIn(bytes);
    keepLasting(lasting);
    return true;
  }
  if (copiedCapacity_ - copiedSize_ < n) growCopied(n);
  char* at = copied_.get() + copiedSize_;
  copyShort(at, bytes);
  std::memcpy(at + bytes.size(), lasting.data(), lasting.size());
  noteCopied(n);
  return true;
}

bool ResponseBuffer::writeLasting(std::string_view bytes, std::string_view type) {
  if (!admitBody(bytes.size())) [[unlikely]]
    return false;
  if (bytes.empty()) return true;
  if (bodySize_ == 0) {
    // The body's first bytes: the type said for them, if any, stands for the sniffed one. A
    // type said for bytes that open nothing is not the answer's.
    openingType_ = type;
  } else if (bytes.size() <= kShortRun && pieces_[pieceCount_ - 1].lasting == nullptr &&
             copiedCapacity_ - copiedSize_ >= bytes.size()) {
    return copyOntoLast(bytes);
  }
  if (pieceCount_ == pieceCapacity_) [[unlikely]]
    return keepWithRoom(bytes);
  pieces_[pieceCount_++] = {bytes.data(), 0, bytes.size()};
  bodySize_ += bytes.size();
  return true;
}

std::string_view ResponseBuffer::bodyStart(char (&scratch)[512]) const {
  size_t wanted = std::min(bodySize_, sizeof scratch);
  size_t got = 0;
  for (const Piece& piece : pieces()) {
    const char* data = piece.lasting != nullptr ? piece.lasting : copied_.get() + piece.offset;
    // Most bodies begin with a piece long enough to sniff by itself.
    if (got == 0 && piece.size >= wanted) return {data, wanted};
    size_t n = std::min(piece.size, wanted - got);
    std::memcpy(scratch + got, data, n);
    got += n;
    if (got == wanted) break;
  }
  return {scratch, got};
}

void HttpDate::refresh(std::time_t now) {
  second_ = now;
  size_ = writeHttpDate(now, text_);
}

void ResponseBuffer::serializeTo(std::string& out, int requestVersion, bool close,
                                 std::string_view date) const {
  // Most answers are like the one before them, with no field but lines made once: that one's
  // header is looked at first, here, and anything else is made below.
  int code = status();
  bool withBody = bodyAllowed(code);
  int kind = kUntyped;
  if (withBody && !hasContentType_ && bodySize_ > 0) {
    if (openingType_.data() == kHtmlType.data())
      kind = kHtml;
    else if (openingType_.data() == kTextType.data())
      kind = kText;
    else
      return serializeSlowly(out, requestVersion, close, date);
  }
  const char* connection = nullptr;
  if (close && requestVersion >= 11) connection = kConnectionClose.data();
  if (!close && requestVersion < 11) connection = kConnectionKeepAlive.data();
  const std::string* header = kept_.sameAsLast(code, kind, withBody ? bodySize_ : 0, connection,
                                               headers_.empty(), lines_, date);
  if (header == nullptr) return serializeSlowly(out, requestVersion, close, date);
  out.append(*header);
  if (head_ || !withBody) return;
  for (const Piece& piece : pieces())
    out.append(piece.lasting != nullptr ? piece.lasting : copied_.get() + piece.offset, piece.size);
}

[[gnu::noinline]] void ResponseBuffer::serializeSlowly(std::string& out, int requestVersion,
                                                       bool close, std::string_view date) const {
  int code = status();
  bool withBody = bodyAllowed(code);
  std::string_view sniffed;
  if (withBody && !hasContentType_ && bodySize_ > 0) {
    char scratch[512];
    sniffed = !openingType_.empty() ? openingType_ : sniffContentType(bodyStart(scratch));
  }
  TypeKind kind = typeKind(sniffed);
  std::string_view connection;
  if (close && requestVersion >= 11) connection = kConnectionClose;
  if (!close && requestVersion < 11) connection = kConnectionKeepAlive;
  bool withBytes = !head_ && withBody;
  if (kind != kOtherType && headers_.empty()) {
    out.append(kept_.wholeHeader(code, kind, sniffed, date, connection, bodySize_, lines_));
  } else {
    std::string_view start = kind == kOtherType ? kept_.otherOpening(code, sniffed, date)
                                                : kept_.opening(code, kind, sniffed, date);
    // The opening ends in "Content-Length: " when the status allows a body; its value follows.
    Decimal length(bodySize_);
    std::string_view digits = withBody ? length.view() : std::string_view();
    std::string_view lines = fields();
    size_t headerSize =
        start.size() + (withBody ? digits.size() + 2 : 0) + connection.size() + lines.size() + 2;
    size_t at = out.size();
    out.resize(at + headerSize);
    char* p = out.data() + at;
    p = lay(p, start);
    if (withBody) {
      p = lay(p, digits);
      *p++ = '\r';
      *p++ = '\n';
    }
    if (!connection.empty()) p = lay(p, connection);
    if (!lines.empty()) p = lay(p, lines);
    p[0] = '\r';
    p[1] = '\n';
  }
  if (!withBytes) return;
  for (const Piece& piece : pieces())
    out.append(piece.lasting != nullptr ? piece.lasting : copied_.get() + piece.offset, piece.size);
}
