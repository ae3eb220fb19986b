#include "request_parser.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <algorithm>
#include <limits>
#include <optional>

#include "text.hpp"

namespace http = boost::beast::http;
using boost::beast::error_code;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The version token of the request line, if it has the shape HTTP/d.d.
std::optional<size_t> versionTokenOffset(std::string_view head) {
  auto eol = head.find_first_of("\r\n");
  std::string_view line = head.substr(0, eol);
  auto space = line.rfind(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view token = line.substr(space + 1);
  if (token.size() != 8 || !token.starts_with("HTTP/") || !isDigit(token[5]) || token[6] != '.' ||
      !isDigit(token[7]))
    return std::nullopt;
  return space + 1;
}

}  // namespace

class RequestParser::Impl final : public http::basic_parser<true> {
 public:
  Impl(RequestHead& head, std::vector<HeaderField>& fields) : head_(head), fields_(fields) {
    head_ = RequestHead{};
    fields_.clear();
    // Beast's limits must never trip (and an empty optional compares as exceeded in some Beast
    // versions): the header is whole before it gets here, and the body is not Beast's to read.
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
    // Obsolete line folding never gets here: the exchange refuses it on the raw bytes, before
    // there is a parser, so every value is a view of the input.
    switch (f) {
      case http::field::host:
        ++head_.hostCount;
        head_.host = value;
        break;
      case http::field::content_length: ++head_.contentLengthCount; break;
      case http::field::transfer_encoding: noteCodings(value); break;
      case http::field::expect:
        head_.expectContinue = equalsIgnoreCase(value, "100-continue");
        break;
      default: break;
    }
    fields_.push_back({name, value});
  }

  // Several Transfer-Encoding fields make one list (RFC 9110 §5.3); empty elements are
  // allowed (§5.6.1).
  void noteCodings(std::string_view value) {
    ++head_.transferEncodingCount;
    bool any = false;
    while (!value.empty()) {
      auto comma = value.find(',');
      std::string_view coding = trimOws(value.substr(0, comma));
      if (!coding.empty()) {
        any = true;
        head_.lastCodingChunked = equalsIgnoreCase(coding, "chunked");
        if (head_.lastCodingChunked) ++head_.chunkedCount;
        else head_.unsupportedCoding = true;
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
    if (!any) head_.emptyCoding = true;
  }

  void on_header_impl(error_code&) override { headerDone = true; }
  // Beast is given the header alone; the body's framing is read by RequestParser itself.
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

RequestParser::RequestParser(std::vector<HeaderField>& fields, std::uint64_t maxBody,
                             std::uint32_t maxLine)
    : fields_(&fields), chunked_(maxBody, maxLine) {}

RequestParser::Outcome RequestParser::parseHeader(char* header, size_t size) {
  // Beast's parser lives only for this call, on the stack: everything the request needs later
  // is copied out of it into head_.
  std::optional<Impl> p(std::in_place, head_, *fields_);
  bool otherMajor = false;
  for (bool retried = false;; retried = true) {
    error_code ec;
    p->put(boost::beast::net::const_buffer(header, size), ec);
    if (!ec) break;
    auto at = ec == http::error::bad_version && !retried
                  ? versionTokenOffset(std::string_view(header, size))
                  : std::nullopt;
    if (!at) return {Status::Malformed, 0, ec.message()};
    // RFC 9110 §2.5: a higher minor version of HTTP/1 is served as HTTP/1.1. Another major
    // version is refused, but its fields are read as HTTP/1.1's first: a malformed header
    // is a 400 whatever version it names.
    otherMajor = header[*at + 5] != '1';
    header[*at + 5] = '1';
    header[*at + 7] = '1';
    p.emplace(head_, *fields_);
  }
  if (!p->headerDone) return {Status::Malformed, 0, "incomplete header"};
  if (otherMajor) return {Status::BadVersion, 0, ""};
  head_.keepAlive = p->keep_alive();
  // The framing, as RFC 9112 §6.3 reads it; the exchange refuses what cannot be trusted
  // (both fields, or codings other than one final chunked) before any body is read.
  if (head_.transferEncodingCount > 0) {
    isChunked_ = true;
    return {Status::NeedBody, 0, ""};
  }
  head_.contentLength = p->content_length().value_or(0);
  lengthLeft_ = head_.contentLength;
  return {lengthLeft_ > 0 ? Status::NeedBody : Status::Done, 0, ""};
}

RequestParser::Outcome RequestParser::readBody(const char* data, size_t size) {
  if (!isChunked_) {
    size_t used = static_cast<size_t>(std::min<std::uint64_t>(lengthLeft_, size));
    lengthLeft_ -= used;
    return {lengthLeft_ == 0 ? Status::Done : Status::NeedBody, used, ""};
  }
  ChunkedBody::Outcome o = chunked_.read(data, size);
  switch (o.status) {
    case ChunkedBody::Status::NeedMore: return {Status::NeedBody, o.used, ""};
    case ChunkedBody::Status::Done: return {Status::Done, o.used, ""};
    case ChunkedBody::Status::TooLarge: return {Status::TooLarge, o.used, ""};
    case ChunkedBody::Status::Malformed: break;
  }
  return {Status::Malformed, o.used, std::string(o.problem)};
}
