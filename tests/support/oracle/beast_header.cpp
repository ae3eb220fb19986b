// SPDX-License-Identifier: Apache-2.0
#include "beast_header.hpp"

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "byte_classes.hpp"
#include "host.hpp"
#include "request_parser.hpp"
#include "text.hpp"

namespace http = boost::beast::http;
using boost::beast::error_code;
using Status = Parsed;

namespace {

// The session's scan of line breaks as it was when Beast parsed the header, kept here as it
// stood, so that the parser's own checks of them are compared with something apart from them.
struct Scan {
  // Stays npos until the blank line has been found; otherwise counts the bytes up to and including
  // that line's LF.
  size_t size = std::string_view::npos;
  std::string_view defect;
};

// Two passes: the first walks the LFs up to the blank line, the second checks the CRs before that
// point. For "GET / HTTP/1.1\r\n\r\n" the LF at 15 ends a line, the LF at 17 follows "\r\n\r", and
// size becomes 18.
Scan scanLines(std::string_view head) {
  const char* base = head.data();
  const size_t n = head.size();
  Scan scan;
  for (size_t i = 0; i < n;) {
    const void* found = std::memchr(base + i, '\n', n - i);
    if (found == nullptr) break;
    size_t lf = static_cast<size_t>(static_cast<const char*>(found) - base);
    // The test for lf == 0 comes first because base[lf - 1] would otherwise read before the
    // buffer.
    if (lf == 0 || base[lf - 1] != '\r') return {std::string_view::npos, "bare CR or LF"};
    if (lf >= 3 && base[lf - 2] == '\n' && base[lf - 3] == '\r') {
      scan.size = lf + 1;
      break;
    }
    // Checked after the blank line, so a body that starts with a space or tab is not taken for a
    // folded field. When the LF is the last byte so far, the fold can't be judged yet and the scan
    // goes on without a defect.
    if (lf + 1 < n && (base[lf + 1] == ' ' || base[lf + 1] == '\t'))
      return {std::string_view::npos, "obsolete line folding"};
    i = lf + 1;
  }
  // Bytes after the blank line belong to the body, where a lone CR is no defect, so the second
  // pass stops at the header's end.
  const size_t limit = scan.size != std::string_view::npos ? scan.size : n;
  for (size_t i = 0; i < limit;) {
    const void* found = std::memchr(base + i, '\r', limit - i);
    if (found == nullptr) break;
    size_t cr = static_cast<size_t>(static_cast<const char*>(found) - base);
    // A CR at the very end of an incomplete header is left undecided, since its LF may still
    // arrive.
    if (cr + 1 == limit) break;
    if (base[cr + 1] != '\n') return {std::string_view::npos, "bare CR or LF"};
    i = cr + 2;
  }
  return scan;
}

std::optional<size_t> versionTokenOffset(std::string_view head) {
  auto eol = head.find_first_of("\r\n");
  std::string_view line = head.substr(0, eol);
  auto space = line.rfind(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view token = line.substr(space + 1);
  if (token.size() != 8 || !token.starts_with("HTTP/") || !byte_class::isDigit(token[5]) ||
      token[6] != '.' || !byte_class::isDigit(token[7]))
    return std::nullopt;
  return space + 1;
}

class Beast final : public http::basic_parser<true> {
 public:
  Beast(RequestHead& head, std::vector<HeaderField>& fields) : head_(head), fields_(fields) {
    // Cleared here because a retry builds a second parser over the same head and fields, which may
    // hold what the failed parse left behind.
    head_ = RequestHead{};
    fields_.clear();
    // Both limits are raised to their maximum so that a refusal comes from the header's syntax and
    // not from its size.
    body_limit(std::numeric_limits<std::uint64_t>::max());
    header_limit(std::numeric_limits<std::uint32_t>::max());
    eager(false);
  }
  bool headerDone = false;

 private:
  void on_request_impl(http::verb, std::string_view m, std::string_view t, int v,
                       error_code&) override {
    head_.method = m;
    head_.target = t;
    head_.version = v;
  }
  void on_response_impl(int, std::string_view, int, error_code&) override {}
  void on_field_impl(http::field f, std::string_view name, std::string_view value,
                     error_code&) override {
    switch (f) {
      case http::field::host:
        ++head_.hostCount;
        head_.host = value;
        break;
      case http::field::content_length:
        ++head_.contentLengthCount;
        break;
      case http::field::transfer_encoding:
        noteCodings(value);
        break;
      case http::field::expect:
        head_.expectContinue = equalsIgnoreCase(value, "100-continue");
        break;
      default:
        break;
    }
    fields_.push_back({name, value});
  }
  void noteCodings(std::string_view value) {
    ++head_.transferEncodingCount;
    // Any empty element is the server's to refuse, however many codings are beside it.
    for (;;) {
      auto comma = value.find(',');
      std::string_view coding = byte_class::trimOws(value.substr(0, comma));
      if (coding.empty()) {
        head_.emptyCoding = true;
      } else {
        head_.lastCodingChunked = equalsIgnoreCase(coding, "chunked");
        if (head_.lastCodingChunked)
          ++head_.chunkedCount;
        else
          head_.unsupportedCoding = true;
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  void on_header_impl(error_code&) override { headerDone = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(std::string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, std::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, std::string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  RequestHead& head_;
  std::vector<HeaderField>& fields_;
};

// The server passes over a Connection option that is not a token, where Beast refuses the
// field: each visible byte of such an option that is not a tchar is written as 'x' for Beast,
// which then reads an option of the same length that names nothing, as the server does. The
// bytes are put back once Beast is done, so that its views read the input as it came. A tab
// inside an option is such a byte too, since only a field value's ends are trimmed; any other
// control byte is left as it is: it spoils the value for both.
struct Blinded {
  size_t at;
  char byte;
};

std::vector<Blinded> blindConnectionOptions(char* header, size_t size) {
  std::vector<Blinded> changed;
  std::string_view text(header, size);
  for (size_t line = text.find("\r\n"); line != std::string_view::npos && line + 2 < size;
       line = text.find("\r\n", line + 2)) {
    const size_t start = line + 2, end = text.find("\r\n", start), colon = text.find(':', start);
    if (end == std::string_view::npos || colon == std::string_view::npos || colon > end) continue;
    std::string_view name = text.substr(start, colon - start);
    if (!equalsIgnoreCase(name, "connection") && !equalsIgnoreCase(name, "proxy-connection"))
      continue;
    for (size_t i = colon + 1; i < end;) {
      size_t stop = std::min(text.find(',', i), end);
      std::string_view option = byte_class::trimOws(text.substr(i, stop - i));
      const size_t from = static_cast<size_t>(option.data() - header);
      for (size_t k = from; k < from + option.size(); ++k) {
        const auto c = static_cast<unsigned char>(header[k]);
        if (!byte_class::isTchar(header[k]) && (c == '\t' || (c >= 0x20 && c != 0x7f))) {
          changed.push_back({k, header[k]});
          header[k] = 'x';
        }
      }
      i = stop + 1;
    }
  }
  return changed;
}

struct Oracle {
  Status status = Status::NeedMore;
  size_t size = 0;
  std::string detail;
  RequestHead head;
  std::vector<HeaderField> fields;
};

Oracle oracle(char* input, size_t n) {
  Oracle o;
  Scan scan = scanLines({input, n});
  if (!scan.defect.empty()) {
    o.status = Status::Malformed;
    o.detail = scan.defect;
    return o;
  }
  if (scan.size == std::string_view::npos) return o;
  o.size = scan.size;
  char* header = input;
  const size_t size = scan.size;
  const std::vector<Blinded> blinded = blindConnectionOptions(header, size);
  struct Restore {
    char* header;
    const std::vector<Blinded>& blinded;
    ~Restore() {
      for (const Blinded& b : blinded) header[b.at] = b.byte;
    }
  } restore{header, blinded};
  std::optional<Beast> p(std::in_place, o.head, o.fields);
  bool otherMajor = false;
  for (bool retried = false;; retried = true) {
    error_code ec;
    p->put(boost::beast::net::const_buffer(header, size), ec);
    if (!ec) break;
    auto at = ec == http::error::bad_version && !retried
                  ? versionTokenOffset(std::string_view(header, size))
                  : std::nullopt;
    if (!at) {
      // Beast's "need more" within a whole header is a version the line's end cut short.
      o.status = Status::Malformed;
      o.detail = ec == http::error::need_more ? "bad version" : ec.message();
      return o;
    }
    otherMajor = header[*at + 5] != '1';
    header[*at + 5] = '1';
    header[*at + 7] = '1';
    p.emplace(o.head, o.fields);
  }
  if (!p->headerDone) {
    o.status = Status::Malformed;
    o.detail = "incomplete header";
    return o;
  }
  if (otherMajor) {
    o.status = Status::BadVersion;
    return o;
  }
  o.head.keepAlive = p->keep_alive();
  if (o.head.transferEncodingCount > 0) {
    o.status = Status::NeedBody;
    return o;
  }
  o.head.contentLength = p->content_length().value_or(0);
  o.status = o.head.contentLength > 0 ? Status::NeedBody : Status::Done;
  return o;
}

std::string said(Status s) {
  switch (s) {
    case Status::Done:
      return "Done";
    case Status::NeedBody:
      return "NeedBody";
    case Status::TooLarge:
      return "TooLarge";
    case Status::BadVersion:
      return "BadVersion";
    case Status::Malformed:
      return "Malformed";
    case Status::NeedMore:
      return "NeedMore";
  }
  return "?";
}

// A view as its offset into the input and its length, so two copies of one input compare.
std::string place(std::string_view v, const char* base) {
  // Keeps a view that was never set apart from an empty one inside the input. In "GET / HTTP/1.1"
  // the target is "4+1".
  if (v.data() == nullptr) return "none";
  return std::to_string(v.data() - base) + "+" + std::to_string(v.size());
}

}  // namespace

ParseSaid saidOf(const ParseOutcome& o) {
  if (!o) {
    const ParseRefusal& r = o.error();
    return {r.fault == ParseRefusal::Fault::BadVersion ? Parsed::BadVersion : Parsed::Malformed,
            r.used, r.detail};
  }
  switch (o->status) {
    case ParseStatus::Done:
      return {Parsed::Done, o->used, {}};
    case ParseStatus::NeedBody:
      return {Parsed::NeedBody, o->used, {}};
    case ParseStatus::NeedMore:
      return {Parsed::NeedMore, o->used, {}};
    case ParseStatus::TooLarge:
      break;
  }
  return {Parsed::TooLarge, o->used, {}};
}

std::string differenceFromOracle(std::string_view input) {
  std::string ours(input), theirs(input);
  std::vector<HeaderField> fields;
  RequestParser parser(fields, 1 << 20, 1 << 16);
  const ParseSaid o = saidOf(parser.parseHeader(ours.data(), ours.size()));
  Oracle b = oracle(theirs.data(), theirs.size());

  // A Transfer-Encoding or Content-Length field after one whose last coding is chunked is
  // refused by both. The oracle's token lists end at the first byte that cannot be in a token,
  // so where a coding holds one, the two can see a final chunked in different fields: one hides
  // a chunked after it (`\xc7gzip, chunked`), the other ends as one (`chunked\xfc, gzip`).
  // Then one refuses the next framing field, and the other takes it, to refuse a later line for
  // what is wrong with that, or to take the header, which the session refuses for its coding it
  // cannot decode. Either way both refuse it.
  auto afterChunked = [](Status status, std::string_view detail) {
    return status == Status::Malformed &&
           (detail == "bad Transfer-Encoding" || detail == "bad Content-Length");
  };
  if (afterChunked(o.parsed, o.detail) && b.head.unsupportedCoding) return "";
  if (afterChunked(b.status, b.detail) && parser.head().unsupportedCoding) return "";
  if (o.parsed != b.status)
    return "status " + said(o.parsed) + " (" + std::string(o.detail) + "), oracle " +
           said(b.status) + " (" + b.detail + ")";
  if (o.detail != b.detail)
    return "detail \"" + std::string(o.detail) + "\", oracle \"" + b.detail + "\"";
  const bool whole = b.size != 0;
  if (o.used != b.size)
    return "size " + std::to_string(o.used) + ", oracle " + std::to_string(b.size);
  if (!whole || o.parsed == Status::Malformed) return "";
  if (ours.compare(0, b.size, theirs, 0, b.size) != 0) return "rewritten bytes differ";

  const RequestHead& h = parser.head();
  const RequestHead& r = b.head;
  const char* ob = ours.data();
  const char* tb = theirs.data();
  auto same = [&](std::string_view a, std::string_view z) { return place(a, ob) == place(z, tb); };
  if (!same(h.method, r.method)) return "method";
  if (!same(h.target, r.target)) return "target";
  if (!same(h.host, r.host)) return "host";
  // What the parser vouches for of the Host on its own, the session takes without looking.
  if (h.hostIsRegName && (h.hostCount == 0 || !validHost(h.host))) return "Host as a reg-name";
  if (h.version != r.version) return "version";
  if (h.hostCount != r.hostCount || h.contentLengthCount != r.contentLengthCount ||
      h.transferEncodingCount != r.transferEncodingCount)
    return "field counts";
  if (h.chunkedCount != r.chunkedCount || h.lastCodingChunked != r.lastCodingChunked ||
      h.unsupportedCoding != r.unsupportedCoding || h.emptyCoding != r.emptyCoding)
    return "codings";
  if (h.expectContinue != r.expectContinue) return "Expect";
  if (h.targetHasPercent != (h.target.find('%') != std::string_view::npos)) return "percent";
  if (fields.size() != b.fields.size()) return "number of fields";
  for (size_t i = 0; i < fields.size(); ++i)
    if (!same(fields[i].name, b.fields[i].name) || !same(fields[i].value, b.fields[i].value))
      return "field " + std::to_string(i);
  if (o.parsed == Status::BadVersion) return "";
  if (h.keepAlive != r.keepAlive) return "keep-alive";
  if (h.transferEncodingCount == 0 && h.contentLength != r.contentLength) return "Content-Length";
  return "";
}
