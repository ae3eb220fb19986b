// SPDX-License-Identifier: Apache-2.0
#include "request_parser.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "byte_classes.hpp"
#include "field_scan.hpp"
#include "header_framing.hpp"
#include "request_line.hpp"
#include "target_scan.hpp"
#include "text.hpp"

namespace {

using byte_class::isDigit;
using byte_class::isOws;
using byte_class::of;
using byte_class::trimOws;

template <typename W>
W load(const char* p) {
  W w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// A field name the parser reads itself, with its colon, as a template argument.
template <size_t N>
struct Name {
  char text[N];
  constexpr Name(const char (&s)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  static constexpr size_t size = N - 1;
};

// The word of `W` that loading the name's bytes from `at` on gives, with `folded` its letters
// only ORed with 0x20 (the case bit) and every other byte as 0.
template <typename W, Name S>
constexpr W nameWord(size_t at, bool folded) {
  W w = 0;
  for (size_t i = 0; i < sizeof(W); ++i) {
    const char c = S.text[at + i];
    const W b = folded ? (c >= 'a' && c <= 'z' ? 0x20 : 0) : static_cast<unsigned char>(c);
    const size_t shift = std::endian::native == std::endian::little ? i : sizeof(W) - 1 - i;
    w |= b << (8 * shift);
  }
  return w;
}

// Whether the line at `p` begins with the name `S` and its colon, the name in any case: a word
// at a time, the last overlapping the one before. Only the letters' case bit is ignored, so no
// other byte can pass for one of the name's (a CR for the '-', as ORing every byte would let).
template <Name S>
bool startsWithName(const char* p, const char* end) {
  constexpr size_t n = S.size;
  static_assert(n >= 5);
  if (end - p < static_cast<std::ptrdiff_t>(n)) return false;
  using W = std::conditional_t<(n < 8), std::uint32_t, std::uint64_t>;
  constexpr size_t w = sizeof(W);
  constexpr size_t words = (n + w - 1) / w;
  bool same = true;
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((same = same &&
             (load<W>(p + std::min(I * w, n - w)) | nameWord<W, S>(std::min(I * w, n - w), true)) ==
                 nameWord<W, S>(std::min(I * w, n - w), false)),
     ...);
  }
  (std::make_index_sequence<words>());
  return same;
}

// The elements of a comma-separated list (RFC 9110 §5.6.1), each without the optional white
// space around it, in order, empty ones included: what each field does with an element that is
// empty, or not a token, is that field's rule.
template <typename Each>
void forEachElement(std::string_view value, Each each) {
  const char* p = value.data();
  const char* const end = p + value.size();
  for (;;) {
    while (p < end && isOws(*p)) ++p;
    const char* const start = p;
    while (p < end && *p != ',') ++p;
    const char* stop = p;
    while (stop > start && isOws(stop[-1])) --stop;
    each(std::string_view(start, static_cast<size_t>(stop - start)));
    if (p == end) return;
    ++p;
  }
}

// Whether the line at `q` begins with the name `S` and its colon: then `field` is `kind`, and
// `q` moves to the colon.
template <Name S, typename FieldKind>
bool readName(const char*& q, const char* end, FieldKind& field, FieldKind kind) {
  if (!startsWithName<S>(q, end)) return false;
  field = kind;
  q += S.size - 1;
  return true;
}

// The fields from "x-" on that a proxy in front asks with, read by the same compare of words,
// so that no handler looks them up. They are told apart by their sixth byte, the one where
// X-Forwarded-* ('w') and X-Real-IP ('l'), which a proxy adds to every request, differ from
// all of them, so that those leave at once, without a compare of words.
template <typename FieldKind>
void readProxyFieldName(const char*& q, const char* end, FieldKind& field) {
  // "x-code:", the shortest, is seven bytes.
  if (end - q < 7) return;
  switch (static_cast<unsigned char>(q[5]) | 0x20) {
    case 'e':
      (void)(readName<"x-code:">(q, end, field, FieldKind::XCode) ||
             readName<"x-namespace:">(q, end, field, FieldKind::ForApplication));
      break;
    case 'm':
      readName<"x-format:">(q, end, field, FieldKind::XFormat);
      break;
    case 'g':
      readName<"x-original-uri:">(q, end, field, FieldKind::ForApplication);
      break;
    case 'r':
      readName<"x-ingress-name:">(q, end, field, FieldKind::ForApplication);
      break;
    case 'v':
      (void)(readName<"x-service-name:">(q, end, field, FieldKind::ForApplication) ||
             readName<"x-service-port:">(q, end, field, FieldKind::ForApplication));
      break;
    default:
      break;
  }
}

}  // namespace

RequestParser::RequestParser(std::vector<HeaderField>& fields, std::uint64_t maxDiscardedBody,
                             std::uint32_t maxHeaderBytes)
    : fields_(&fields),
      maxDiscardedBody_(maxDiscardedBody),
      maxHeaderBytes_(maxHeaderBytes),
      chunked_(maxDiscardedBody, maxHeaderBytes) {}

RequestParser::RequestParser(std::uint64_t maxDiscardedBody, std::uint32_t maxHeaderBytes)
    : fields_(nullptr),
      maxDiscardedBody_(maxDiscardedBody),
      maxHeaderBytes_(maxHeaderBytes),
      chunked_(maxDiscardedBody, maxHeaderBytes) {}

namespace {

// What the first byte of a line after the request line may begin, other than the blank line:
// the names the parser reads itself, by their first letter in lower case, and a fold, by ' '
// (RFC 9112 §5.2: a line that begins with SP or HTAB); 0 for the lines of any other field,
// which are most of a proxy's, and leave with one load and one test.
constexpr std::array<char, 256> kLineStarts = [] {
  std::array<char, 256> t{};
  for (char c : std::string_view("cehptx")) {
    t[static_cast<unsigned char>(c)] = c;
    t[static_cast<unsigned char>(c - 'a' + 'A')] = c;
  }
  t[' '] = t['\t'] = ' ';
  return t;
}();

}  // namespace

// The names the parser reads itself, told from all others by their first byte and a compare
// of words; `q` moves to the colon of one of them.
inline RequestParser::Field RequestParser::knownName(const char*& q, const char* end) {
  Field field = Field::Other;
  const char start = kLineStarts[static_cast<unsigned char>(*q)];
  if (start == 0) return field;
  // Host, which nearly every request has, and the fields from "x-" on, which a proxy adds
  // several of to every request, are told apart first.
  if (start == 'h') {
    readName<"host:">(q, end, field, Field::Host);
    return field;
  }
  if (start == 'x') {
    readProxyFieldName(q, end, field);
    return field;
  }
  switch (start) {
    case ' ':
      return Field::Fold;
    case 'c':
      (void)(readName<"content-length:">(q, end, field, Field::ContentLength) ||
             readName<"connection:">(q, end, field, Field::Connection));
      break;
    case 't':
      readName<"transfer-encoding:">(q, end, field, Field::TransferEncoding);
      break;
    case 'e':
      readName<"expect:">(q, end, field, Field::Expect);
      break;
    case 'p':
      readName<"proxy-connection:">(q, end, field, Field::Connection);
      break;
    default:
      break;
  }
  return field;
}

// The whole header's framing, as RFC 9112 §6.3 reads it; the session refuses what cannot be
// trusted (both fields, or codings other than one final chunked) before any body is read.
inline ParseOutcome RequestParser::framing(size_t headerSize) {
  head_.keepAlive = head_.version >= 11 ? !closeToken_ : keepAliveToken_;
  isChunked_ = head_.transferEncodingCount > 0;
  if (isChunked_) {
    chunked_ = ChunkedBody(maxDiscardedBody_, maxHeaderBytes_);
    return ParseProgress{ParseStatus::NeedBody, headerSize};
  }
  lengthLeft_ = head_.contentLength;
  return ParseProgress{lengthLeft_ > 0 ? ParseStatus::NeedBody : ParseStatus::Done, headerSize};
}

// The request line (RFC 9112 §3): its bytes are checked as they are split, the target's
// included, so nothing needs to look at them again. Where the fields begin, or null for a line
// off this path, which judgeRequestLine() names the problem of.
inline const char* RequestParser::requestLine(const char* input, const char* end) {
  const char* p = input;
  if (end - p >= 4 && std::memcmp(p, "GET ", 4) == 0)
    p += 3;
  else
    p = byte_class::skip(p, end, byte_class::kToken);
  if (p == end || *p != ' ' || p == input) return nullptr;
  head_.method = {input, static_cast<size_t>(p - input)};
  const char* target = ++p;
  const TargetScan scanned = scanTarget(p, end);
  p = scanned.stop;
  if (p == end || *p != ' ' || p == target) return nullptr;
  head_.target = {target, static_cast<size_t>(p - target)};
  head_.targetHasPercent = scanned.percent;
  head_.targetHasQuery = scanned.query;
  head_.targetHasNoSlashPair = scanned.noSlashPair;
  const char* const version = p + 1;
  if (end - version < 10) return nullptr;
  // Nearly every request says HTTP/1.1: one compare of the whole version and its line's end.
  if (std::memcmp(version, "HTTP/1.1\r\n", 10) == 0) {
    head_.version = 11;
    return version + 10;
  }
  if (std::memcmp(version, "HTTP/", 5) != 0 || !isDigit(version[5]) || version[6] != '.' ||
      !isDigit(version[7]) || version[8] != '\r' || version[9] != '\n')
    return nullptr;
  // RFC 9110 §2.5: a higher minor version of HTTP/1 is served as HTTP/1.1. Another major
  // version is refused, but its fields are read as HTTP/1.1's first: a malformed header is a
  // 400 whatever version it names.
  if (version[5] == '1' && version[7] <= '1') {
    head_.version = 10 + (version[7] - '0');
  } else {
    head_.version = 11;
    readAsOneOne_ = true;
  }
  return version + 10;
}

// A header whose request line is off the one pass's path: its line breaks decide first, then,
// once the header is whole, the part of the line that went wrong.
ParseOutcome RequestParser::judgeRequestLine(std::string_view text) {
  const Result<size_t, ParseRefusal> scan = scanHeader(text, 0);
  if (!scan) return scan.error();
  if (*scan == std::string_view::npos) return ParseProgress{ParseStatus::NeedMore};
  return ParseRefusal{ParseRefusal::Fault::Malformed, *scan,
                      RequestLineCheck::problemOf(text.substr(0, *scan))};
}

ParseOutcome RequestParser::parseHeader(char* input, size_t size) {
  return parseHeader(input, size, *fields_);
}

ParseOutcome RequestParser::parseHeader(char* input, size_t size,
                                        std::vector<HeaderField>& fields) {
  fields_ = &fields;
  // Only what a field may leave unsaid starts over; the rest is written before it is read.
  head_ = RequestHead{};
  finalChunked_ = haveLength_ = closeToken_ = keepAliveToken_ = readAsOneOne_ = false;
  fields.clear();

  const std::string_view text(input, size);
  const char* const end = input + size;
  const char* q = requestLine(input, end);
  if (q == nullptr) [[unlikely]]
    return judgeRequestLine(text);

  // field-line = field-name ":" OWS field-value OWS, each line once: a name the parser reads
  // itself by a compare of words, any other and the value by field_scan's blocks; the line's
  // end as it comes, and with it the next line's first byte, which tells the blank line and,
  // by knownName(), a fold and the names read here from the rest. Any line off this path is
  // judged by judgeLinesFrom().
  if (q == end) return judgeLinesFrom(text, q, {});
  for (;;) {
    // The line's first byte is there: the line break before it was checked with the byte
    // after it.
    const char* line = q;
    if (*q == '\r') {
      if (end - q < 2 || q[1] != '\n') return judgeLinesFrom(text, line, {});
      break;
    }
    const Field field = knownName(q, end);
    if (field == Field::Other) {
      q = field_scan::nameEnd(q, end);
      if (q == end) return judgeLinesFrom(text, line, {});
      if (*q != ':' || q == line) return judgeLinesFrom(text, line, "bad field");
    } else if (field == Field::Fold) [[unlikely]] {
      return ParseRefusal{ParseRefusal::Fault::Malformed, 0, "obsolete line folding"};
    }
    const std::string_view name(line, static_cast<size_t>(q - line));
    const char* value = ++q;
    bool regName = false;
    if (field == Field::Host) {
      // A Host that is a plain reg-name, as nearly every one is, is known valid by the scan
      // that finds its end: its bytes are a subset of a value's, and none of them is OWS.
      while (q < end && isOws(*q)) ++q;
      value = q;
      q = byte_class::skip(q, end, byte_class::kRegName);
      regName = q < end && *q == '\r';
      head_.hostIsRegName = regName;
    }
    // The value's OWS is passed by the scan, as a value's bytes, and left out once its end is
    // known.
    if (!regName) q = field_scan::valueEnd(q, end);
    if (end - q < 3 || q[0] != '\r' || q[1] != '\n')
      return judgeLinesFrom(text, line, q < end && *q != '\r' && *q != '\n' ? "bad value" : "");
    const char* valueEnd = q;
    if (!regName) {
      // The CR at `q` ends the skip.
      while (isOws(*value)) ++value;
      while (valueEnd > value && isOws(valueEnd[-1])) --valueEnd;
    }
    const std::string_view v(value, static_cast<size_t>(valueEnd - value));
    if (field == Field::Host) {
      ++head_.hostCount;
      head_.host = v;
    } else if (field != Field::Other) {
      if (Result<void, ParseRefusal> noted = noteField(field, v); !noted.ok())
        return judgeLinesFrom(text, line, noted.error().detail);
    }
    fields.push_back({name, v});
    q += 2;
  }
  const auto headerSize = static_cast<size_t>(q + 2 - text.data());
  if (readAsOneOne_) [[unlikely]] {
    // Rewritten only now that the header is known to be whole: one cut short is parsed again
    // from the same bytes when the rest comes.
    const size_t version =
        static_cast<size_t>(head_.target.data() - input) + head_.target.size() + 1;
    const bool otherMajor = input[version + 5] != '1';
    input[version + 5] = input[version + 7] = '1';
    if (otherMajor) return ParseRefusal{ParseRefusal::Fault::BadVersion, headerSize, {}};
  }
  return framing(headerSize);
}

// Judges the lines from `line` on, which is off the one pass's path: the line breaks from
// there on decide first (the lines before were clean), then `problem`, what was wrong with the
// line itself, once the header is known to be whole.
ParseOutcome RequestParser::judgeLinesFrom(std::string_view text, const char* line,
                                           std::string_view problem) const {
  const Result<size_t, ParseRefusal> scan =
      scanHeader(text, static_cast<size_t>(line - text.data()));
  if (!scan) return scan.error();
  if (*scan == std::string_view::npos) return ParseProgress{ParseStatus::NeedMore};
  // A line the pass stopped on for its breaks alone always has a defect the scan finds.
  return ParseRefusal{ParseRefusal::Fault::Malformed, *scan,
                      problem.empty() ? "incomplete header" : problem};
}

Result<void, ParseRefusal> RequestParser::noteField(Field field, std::string_view value) {
  switch (field) {
    case Field::Expect:
      head_.expectContinue = equalsIgnoreCase(value, "100-continue");
      return {};
    case Field::Connection:
      noteConnection(value);
      return {};
    case Field::ContentLength:
      return noteContentLength(value);
    case Field::TransferEncoding:
      return noteTransferEncoding(value);
    case Field::XCode:
      head_.proxy.code = value;
      ++head_.proxy.codeCount;
      return {};
    case Field::XFormat:
      if (head_.proxy.formatCount++ == 0) head_.proxy.format = value;
      return {};
    case Field::ForApplication:
      head_.proxy.forApplication = true;
      return {};
    case Field::Host:
    case Field::Fold:
    case Field::Other:
      break;
  }
  return {};
}

// RFC 9112 §9.3, §9.6: "close" ends the connection after the answer, and "keep-alive" keeps
// an HTTP/1.0 one. Proxy-Connection, which some clients still send, is read the same way. An
// option that is not a token names nothing this server knows, and is passed over.
void RequestParser::noteConnection(std::string_view value) {
  forEachElement(value, [this](std::string_view option) {
    if (equalsIgnoreCase(option, "close"))
      closeToken_ = true;
    else if (equalsIgnoreCase(option, "keep-alive"))
      keepAliveToken_ = true;
  });
}

// RFC 9112 §6.3: Content-Length is digits; a list of one value repeated, or the same value in
// several fields, is that value; anything else, an empty element included, or a Content-Length
// after a final chunked coding, is refused.
Result<void, ParseRefusal> RequestParser::noteContentLength(std::string_view value) {
  constexpr ParseRefusal kBad{ParseRefusal::Fault::Malformed, 0, "bad Content-Length"};
  if (finalChunked_) return kBad;
  bool ok = true;
  std::uint64_t length = haveLength_ ? head_.contentLength : 0;
  bool have = haveLength_;
  forEachElement(value, [&](std::string_view element) {
    std::uint64_t v = 0;
    for (char c : element) {
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      if (!isDigit(c) || v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        ok = false;
        return;
      }
      v = v * 10 + d;
    }
    if (element.empty() || (have && v != length)) ok = false;
    length = v;
    have = true;
  });
  if (!ok) return kBad;
  haveLength_ = true;
  head_.contentLength = length;
  ++head_.contentLengthCount;
  return {};
}

// Several Transfer-Encoding fields make one list (RFC 9110 §5.3). Each coding is counted for
// the session's rules, which serve only exactly one chunked, alone; an empty element, which a
// proxy in front may read otherwise, is marked for them to refuse, and so is a coding with
// parameters (§10.1.4: its name, then ";" and the parameters). A field after Content-Length,
// or after one whose last coding was named chunked, and the first so named, is refused here.
Result<void, ParseRefusal> RequestParser::noteTransferEncoding(std::string_view value) {
  if (finalChunked_ || haveLength_)
    return ParseRefusal{ParseRefusal::Fault::Malformed, 0, "bad Transfer-Encoding"};
  ++head_.transferEncodingCount;
  int named = 0;  // codings of this field named chunked, parameters or not
  bool lastNamed = false;
  forEachElement(value, [&](std::string_view coding) {
    if (coding.empty()) {
      head_.emptyCoding = true;
      return;
    }
    const char* nameEnd =
        byte_class::skip(coding.data(), coding.data() + coding.size(), byte_class::kToken);
    lastNamed =
        equalsIgnoreCase({coding.data(), static_cast<size_t>(nameEnd - coding.data())}, "chunked");
    named += lastNamed;
    head_.lastCodingChunked = lastNamed && nameEnd == coding.data() + coding.size();
    if (head_.lastCodingChunked)
      ++head_.chunkedCount;
    else
      head_.unsupportedCoding = true;
  });
  finalChunked_ = lastNamed && named == 1;
  return {};
}

ParseOutcome RequestParser::readBody(const char* data, size_t size) {
  if (isChunked_) return chunked_.read(data, size);
  const auto used = static_cast<size_t>(std::min<std::uint64_t>(lengthLeft_, size));
  lengthLeft_ -= used;
  return ParseProgress{lengthLeft_ == 0 ? ParseStatus::Done : ParseStatus::NeedBody, used};
}
