#include "request_parser.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>
#include <new>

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
  Impl(RequestHead& head, std::vector<HeaderField>& fields, std::uint64_t maxBody)
      : head_(head), fields_(fields), maxBody_(maxBody) {
    head_ = RequestHead{};
    fields_.clear();
    // Our own limit on dropped bodies applies; Beast's must never trip (and an empty optional
    // compares as exceeded in some Beast versions). The header is whole before it gets here.
    body_limit(std::numeric_limits<std::uint64_t>::max());
    header_limit(std::numeric_limits<std::uint32_t>::max());
    eager(false);
  }

  void setInput(const char* begin, const char* end) {
    begin_ = begin;
    end_ = end;
  }

  bool headerDone = false, bodyTooLarge = false;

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
    if (headerDone) return;  // Trailer fields: the framing is settled and their values unused.
    // Beast rewrites an obsolete line fold into a buffer of its own; RFC 9112 §5.2 lets a
    // server refuse such a request, which keeps every value a view of the input.
    if (!value.empty() && (value.data() < begin_ || value.data() >= end_)) head_.foldedField = true;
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

  void noteCodings(std::string_view value) {
    ++head_.transferEncodingCount;
    bool any = false;
    while (!value.empty()) {
      auto comma = value.find(',');
      std::string_view coding = trimOws(value.substr(0, comma));
      if (!coding.empty()) {
        any = true;
        if (!equalsIgnoreCase(coding, "chunked")) head_.unsupportedCoding = true;
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
    if (!any) head_.emptyCoding = true;
  }

  void on_header_impl(error_code&) override { headerDone = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  size_t on_body_impl(std::string_view body, error_code&) override { return body.size(); }

  void on_chunk_header_impl(std::uint64_t, std::string_view, error_code&) override {}

  size_t on_chunk_body_impl(std::uint64_t, std::string_view body, error_code& ec) override {
    bodyBytes_ += body.size();
    if (bodyBytes_ > maxBody_) {
      bodyTooLarge = true;
      ec = http::error::body_limit;
    }
    return body.size();
  }

  void on_finish_impl(error_code&) override {}

  RequestHead& head_;
  std::vector<HeaderField>& fields_;
  std::uint64_t maxBody_;
  std::uint64_t bodyBytes_ = 0;
  const char* begin_ = nullptr;
  const char* end_ = nullptr;
};

RequestParser::RequestParser(std::vector<HeaderField>& fields, std::uint64_t maxBody)
    : fields_(&fields), maxBody_(maxBody) {
  static_assert(sizeof(Impl) <= sizeof storage_, "RequestParser::storage_ is too small");
  static_assert(alignof(Impl) <= 16, "RequestParser::storage_ is not aligned enough");
  new (storage_) Impl(head_, fields, maxBody);
}

RequestParser::~RequestParser() { impl().~Impl(); }

RequestParser::Impl& RequestParser::impl() { return *std::launder(reinterpret_cast<Impl*>(storage_)); }

RequestParser::Outcome RequestParser::parseHeader(char* header, size_t size, bool bodiless) {
  Impl* p = &impl();
  for (bool retried = false;; retried = true) {
    p->setInput(header, header + size);
    if (bodiless) p->skip(true);
    error_code ec;
    p->put(boost::beast::net::const_buffer(header, size), ec);
    if (!ec) break;
    if (ec == http::error::bad_version) {
      auto at = versionTokenOffset(std::string_view(header, size));
      if (at && header[*at + 5] != '1') return {Status::BadVersion, 0, ""};
      // RFC 9110 §2.5: a higher minor version of HTTP/1 is served as HTTP/1.1.
      if (at && !retried && header[*at + 7] > '1') {
        header[*at + 7] = '1';
        p->~Impl();
        p = new (storage_) Impl(head_, *fields_, maxBody_);
        continue;
      }
    }
    return {Status::Malformed, 0, ec.message()};
  }
  if (!p->headerDone) return {Status::Malformed, 0, "incomplete header"};
  head_.keepAlive = p->keep_alive();
  head_.contentLength = p->content_length().value_or(0);
  return {p->is_done() ? Status::Done : Status::NeedBody, 0, ""};
}

RequestParser::Outcome RequestParser::readBody(const char* data, size_t size) {
  Impl& p = impl();
  p.eager(true);
  error_code ec;
  size_t used = p.put(boost::beast::net::const_buffer(data, size), ec);
  if (ec == http::error::need_more) return {Status::NeedBody, used, ""};
  if (ec == http::error::body_limit && p.bodyTooLarge) return {Status::TooLarge, used, ""};
  if (ec) return {Status::Malformed, used, ec.message()};
  return {p.is_done() ? Status::Done : Status::NeedBody, used, ""};
}
