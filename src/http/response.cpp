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

// The types sniffing finds, by what an opening is kept for; an opening for any other type is
// made each time.
enum TypeKind { kUntyped, kHtml, kText, kBinary, kOtherType };

TypeKind typeKind(std::string_view sniffed) {
  if (sniffed.empty()) return kUntyped;
  // Sniffing and the pages' openings give its own views, known by address; any other type
  // said for an opening is matched by its bytes.
  if (sniffed.data() == kHtmlType.data()) return kHtml;
  if (sniffed.data() == kTextType.data()) return kText;
  if (sniffed.data() == kBinaryType.data()) return kBinary;
  if (sniffed == kHtmlType) return kHtml;
  if (sniffed == kTextType) return kText;
  if (sniffed == kBinaryType) return kBinary;
  return kOtherType;
}

// Lays down an answer's opening for `status`, with `date`, and the type's line when one was
// sniffed; it ends where the Content-Length digits go when the status allows a body. Returns
// where the date's value starts.
size_t makeOpening(std::string& out, int status, std::string_view sniffed, std::string_view date) {
  out.clear();
  appendStatusLine(out, status);
  out += "Date: ";
  size_t dateAt = out.size();
  out += date;
  // RFC 9110 §15.3.6: a 205 says its content is empty (a 204 must not, §8.6).
  if (!bodyAllowed(status)) {
    out += status == 205 ? "\r\nContent-Length: 0\r\n" : "\r\n";
    return dateAt;
  }
  if (!sniffed.empty()) {
    out += "\r\nContent-Type: ";
    out += sniffed;
  }
  out += "\r\nContent-Length: ";
  return dateAt;
}

// The Connection lines the layer writes; each kept header knows which it holds by address.
constexpr std::string_view kConnectionClose = "Connection: close\r\n";
constexpr std::string_view kConnectionKeepAlive = "Connection: keep-alive\r\n";

// The number of decimal digits of `n`.
// Bodies are nearly always shorter than 100000 bytes: their length is told by a few compares.
size_t decimalDigits(std::uint64_t n) {
  if (n < 100) return n < 10 ? 1 : 2;
  if (n < 10000) return n < 1000 ? 3 : 4;
  size_t digits = 5;
  for (n /= 100000; n != 0; n /= 10) ++digits;
  return digits;
}

// Writes the decimal digits of `n` so that they end at `end`, two at a time.
void writeDecimal(char* end, std::uint64_t n) {
  static constexpr char pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  while (n >= 100) {
    std::uint64_t rest = n / 100;
    end -= 2;
    std::memcpy(end, pairs + 2 * (n - rest * 100), 2);
    n = rest;
  }
  if (n >= 10) {
    std::memcpy(end - 2, pairs + 2 * n, 2);
  } else {
    end[-1] = static_cast<char>('0' + n);
  }
}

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

[[noreturn, gnu::cold, gnu::noinline]] void ResponseBuffer::refuseStatus(int status) {
  throw InvalidStatus("invalid status code " + std::to_string(status));
}

void ResponseBuffer::writeHeader(int status) {
  // Nearly always a final status, and the first: that one is taken with one test of each.
  if (static_cast<unsigned>(status - 200) < 800 && status_ == 0) [[likely]] {
    status_ = status;
    return;
  }
  if (status < 100 || status > 999 || status == 101) refuseStatus(status);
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

ResponseBuffer::Opening& ResponseBuffer::opening(int status, int kind, std::string_view sniffed,
                                                 std::string_view date) const {
  Opening* o = &openings_[lastOpening_];
  if (o->status != status || o->type != kind) [[unlikely]] {
    size_t found = 0;
    while (found < kOpenings &&
           (openings_[found].status != status || openings_[found].type != kind))
      ++found;
    if (found == kOpenings) {
      found = nextOpening_;
      nextOpening_ = (nextOpening_ + 1) % kOpenings;
      openings_[found].status = 0;
    }
    lastOpening_ = found;
    o = &openings_[found];
  }
  if (o->status == 0 || o->dateSize != date.size()) [[unlikely]] {
    o->status = status;
    o->type = kind;
    o->dateAt = makeOpening(o->bytes, status, sniffed, date);
    o->dateSize = date.size();
    o->openingSize = o->bytes.size();
    o->restFor = nullptr;
    return *o;
  }
  // The date changes once a second; writing it in again costs less than asking whether it did.
  char* at = o->bytes.data() + o->dateAt;
  if (date.size() == kHttpDateSize)
    std::memcpy(at, date.data(), kHttpDateSize);
  else
    std::memcpy(at, date.data(), date.size());
  return *o;
}

std::string_view ResponseBuffer::wholeHeader(int status, int kind, std::string_view sniffed,
                                             std::string_view date,
                                             std::string_view connection) const {
  Opening& o = opening(status, kind, sniffed, date);
  bool withBody = bodyAllowed(status);
  size_t length = withBody ? bodySize_ : 0;
  // The Connection line is one of two constants, and the lines are made once: both are known
  // by their address.
  if (o.restFor == (connection.empty() ? o.bytes.data() : connection.data()) &&
      o.restLength == length && o.restLines == lines_.size() &&
      (lines_.empty() || o.restLinesAt == lines_.data()))
    return o.bytes;
  o.bytes.resize(o.openingSize);
  if (withBody) {
    char digits[24];
    char* end = digits + sizeof digits;
    size_t count = decimalDigits(length);
    writeDecimal(end, length);
    o.bytes.append(end - count, count);
    o.bytes += "\r\n";
  }
  o.bytes += connection;
  o.bytes += lines_;
  o.bytes += "\r\n";
  // The bytes' own address is known only now that they may have grown.
  o.restFor = connection.empty() ? o.bytes.data() : connection.data();
  o.restLength = length;
  o.restLinesAt = lines_.data();
  o.restLines = lines_.size();
  return o.bytes;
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
  Opening& last = openings_[lastOpening_];
  size_t length = withBody ? bodySize_ : 0;
  if (last.status != code || last.type != kind || last.restLength != length ||
      last.restFor != (connection == nullptr ? last.bytes.data() : connection) ||
      last.restLines != lines_.size() || date.size() != kHttpDateSize ||
      last.dateSize != kHttpDateSize || !headers_.empty() ||
      (!lines_.empty() && last.restLinesAt != lines_.data()))
    return serializeSlowly(out, requestVersion, close, date);
  std::memcpy(last.bytes.data() + last.dateAt, date.data(), kHttpDateSize);
  out.append(last.bytes);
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
    out.append(wholeHeader(code, kind, sniffed, date, connection));
  } else {
    std::string_view start;
    if (kind == kOtherType) {
      makeOpening(otherOpening_, code, sniffed, date);
      start = otherOpening_;
    } else {
      const Opening& o = opening(code, kind, sniffed, date);
      start = std::string_view(o.bytes).substr(0, o.openingSize);
    }
    // The opening ends in "Content-Length: " when the status allows a body; its value follows.
    size_t digits = withBody ? decimalDigits(bodySize_) : 0;
    std::string_view lines = fields();
    size_t headerSize =
        start.size() + (withBody ? digits + 2 : 0) + connection.size() + lines.size() + 2;
    size_t at = out.size();
    out.resize(at + headerSize);
    char* p = out.data() + at;
    p = lay(p, start);
    if (withBody) {
      p += digits;
      writeDecimal(p, bodySize_);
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
