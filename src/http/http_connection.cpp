#include "http_connection.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>
#include <optional>
#include <vector>

#include "log.hpp"
#include "path.hpp"
#include "request_target.hpp"
#include "response.hpp"

namespace http = boost::beast::http;
using boost::beast::error_code;

namespace {

// What every connection served by one thread shares: it is only used while one request is
// being dispatched, so reusing it keeps the steady state free of allocations.
struct Scratch {
  std::vector<HeaderField> fields;
  std::string decodedPath;
  ResponseBuffer response;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Beast's request parser, keeping only what the layer checks and the handler sees.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(std::vector<HeaderField>& fields, const char* begin, const char* end)
      : fields_(fields), begin_(begin), end_(end) {
    fields_.clear();
  }

  void setInput(const char* begin, const char* end) {
    begin_ = begin;
    end_ = end;
  }

  std::string_view method, target, host;
  int version = 0;
  int hostCount = 0, contentLengthCount = 0, transferEncodingCount = 0;
  bool unsupportedCoding = false, emptyCoding = false, expectContinue = false;
  bool foldedField = false, headerDone = false, bodyTooLarge = false;
  std::uint64_t maxBody = 0, bodyBytes = 0;

 private:
  void on_request_impl(http::verb, std::string_view m, std::string_view t, int v,
                       error_code&) override {
    method = m;
    target = t;
    version = v;
  }

  void on_response_impl(int, std::string_view, int, error_code&) override {}

  void on_field_impl(http::field f, std::string_view name, std::string_view value,
                     error_code&) override {
    if (headerDone) return;  // Trailer fields: the framing is settled and their values unused.
    // Beast rewrites an obsolete line fold into a buffer of its own; RFC 9112 §5.2 lets a
    // server refuse such a request, which keeps every value a view of the input.
    if (!value.empty() && (value.data() < begin_ || value.data() >= end_)) foldedField = true;
    switch (f) {
      case http::field::host:
        ++hostCount;
        host = value;
        break;
      case http::field::content_length: ++contentLengthCount; break;
      case http::field::transfer_encoding: noteCodings(value); break;
      case http::field::expect: expectContinue = equalsIgnoreCase(value, "100-continue"); break;
      default: break;
    }
    fields_.push_back({name, value});
  }

  void noteCodings(std::string_view value) {
    ++transferEncodingCount;
    bool any = false;
    while (!value.empty()) {
      auto comma = value.find(',');
      std::string_view coding = trimOws(value.substr(0, comma));
      if (!coding.empty()) {
        any = true;
        if (!equalsIgnoreCase(coding, "chunked")) unsupportedCoding = true;
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
    if (!any) emptyCoding = true;
  }

  void on_header_impl(error_code&) override { headerDone = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  size_t on_body_impl(std::string_view body, error_code&) override {
    bodyBytes += body.size();
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, std::string_view, error_code&) override {}

  size_t on_chunk_body_impl(std::uint64_t, std::string_view body, error_code& ec) override {
    bodyBytes += body.size();
    if (bodyBytes > maxBody) {
      bodyTooLarge = true;
      ec = http::error::body_limit;
    }
    return body.size();
  }

  void on_finish_impl(error_code&) override {}

  std::vector<HeaderField>& fields_;
  const char* begin_;
  const char* end_;
};

// The parts of the parser's request target, with the path decoded into the thread's scratch.
std::optional<RequestTarget> decodeTarget(const RequestParser& p) {
  std::optional<RequestTarget> target = parseRequestTarget(p.target, p.method == "CONNECT");
  std::string& decoded = scratch().decodedPath;
  decoded.clear();
  if (!target || !percentDecode(target->rawPath, decoded)) return std::nullopt;
  return target;
}

// The version token of the request line in `line`, if it has the shape HTTP/d.d.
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

// A bare CR or LF in a header that is still arriving: the request can only be refused, so
// refuse it now instead of waiting for an end of header that may never come.
bool hasBareLineBreak(std::string_view head) {
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return true;
    if (head[i] == '\r' && i + 1 < head.size() && head[i + 1] != '\n') return true;
  }
  return false;
}

}  // namespace

class HttpConnection::Impl {
 public:
  Impl(const Handler& handler, const PeerInfo& peer, ConnectionLimits limits)
      : handler_(handler), peer_(peer), limits_(limits) {}

  Progress consume(char* data, size_t size, std::string& out);
  bool inRequest() const { return parser_.has_value() || emptyLinesOnly_; }
  bool inBody() const { return parser_ && parser_->headerDone; }
  void closeAfterCurrent() { closeAfterCurrent_ = true; }

 private:
  void startRequest();
  void endRequest();
  size_t readHeader(char* head, size_t size, std::string& out);
  size_t readBody(const char* data, size_t size, std::string& out);
  bool parseHeader(char* head, size_t headerSize, std::string& out);
  void refuse(std::string& out, int status, std::string_view detail);
  bool checkHeader(std::string& out);
  void dispatch(std::string& out, bool forceClose);
  void dispatchWith(RequestParser& parser, const RequestTarget& target, std::string& out,
                    bool forceClose);

  const Handler& handler_;
  const PeerInfo& peer_;
  ConnectionLimits limits_;
  std::optional<RequestParser> parser_;
  // The current request's target, its path decoded in the thread's scratch, as checked.
  std::optional<RequestTarget> target_;
  bool closing_ = false;
  bool clientDone_ = false;
  bool closeAfterCurrent_ = false;
  // Empty lines have arrived and no request line yet: they start a request as far as the
  // header deadline is concerned, so they cannot keep an idle connection open forever.
  bool emptyLinesOnly_ = false;
  size_t scanned_ = 0;  // how much of an incomplete header was searched for its end already
  // The header of a request whose body spans several reads, kept to rebuild the request's
  // views once the body is complete.
  std::string savedHeader_;
};

void HttpConnection::Impl::startRequest() {
  parser_.emplace(scratch().fields, nullptr, nullptr);
  parser_->header_limit(static_cast<std::uint32_t>(limits_.maxHeaderBytes));
  // Our own limit on discarded bodies applies; Beast's must never trip (and an empty optional
  // compares as exceeded in some Beast versions).
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  parser_->eager(false);
  parser_->maxBody = limits_.maxDiscardedBody;
  scanned_ = 0;
}

void HttpConnection::Impl::endRequest() {
  parser_.reset();
  if (!savedHeader_.empty()) savedHeader_ = std::string();
}

void HttpConnection::Impl::refuse(std::string& out, int status, std::string_view detail) {
  appendErrorResponse(out, status, detail);
  closing_ = true;
  parser_.reset();
}

bool HttpConnection::Impl::checkHeader(std::string& out) {
  RequestParser& p = *parser_;
  if (p.foldedField) return refuse(out, 400, "obsolete line folding"), false;
  if (p.hostCount > 1) return refuse(out, 400, "more than one Host header"), false;
  if (p.version >= 11 && p.hostCount == 0) return refuse(out, 400, "missing Host header"), false;
  if (!validHost(p.host)) return refuse(out, 400, "invalid Host header"), false;
  // RFC 9112 §6.3: both framings at once is how requests are smuggled.
  if (p.contentLengthCount > 0 && p.transferEncodingCount > 0)
    return refuse(out, 400, "both Content-Length and Transfer-Encoding"), false;
  if (p.emptyCoding) return refuse(out, 400, "empty Transfer-Encoding"), false;
  if (p.unsupportedCoding) return refuse(out, 501, "unsupported transfer coding"), false;
  target_ = decodeTarget(p);
  if (!target_) return refuse(out, 400, "malformed request target"), false;
  return true;
}

// Parses a complete header (its end already found) in one go, so that every view the parser
// hands out points into `head`.
bool HttpConnection::Impl::parseHeader(char* head, size_t headerSize, std::string& out) {
  for (bool retried = false;; retried = true) {
    parser_->setInput(head, head + headerSize);
    error_code ec;
    parser_->put(boost::asio::const_buffer(head, headerSize), ec);
    if (!ec) break;
    if (ec == http::error::header_limit) return refuse(out, 431, "request header too large"), false;
    if (ec == http::error::bad_version) {
      auto at = versionTokenOffset(std::string_view(head, headerSize));
      if (at && head[*at + 5] != '1') return refuse(out, 505, ""), false;
      // RFC 9110 §2.5: a higher minor version of HTTP/1 is served as HTTP/1.1.
      if (at && !retried && head[*at + 7] > '1') {
        head[*at + 7] = '1';
        startRequest();
        continue;
      }
    }
    return refuse(out, 400, ec.message()), false;
  }
  if (!parser_->headerDone) return refuse(out, 400, "incomplete header"), false;
  return checkHeader(out);
}

size_t HttpConnection::Impl::readHeader(char* head, size_t size, std::string& out) {
  std::string_view text(head, size);
  auto end = text.find("\r\n\r\n", scanned_ >= 3 ? scanned_ - 3 : 0);
  if (end == std::string_view::npos) {
    scanned_ = size;
    if (size > limits_.maxHeaderBytes) refuse(out, 431, "request header too large");
    // A bare CR or LF can only be refused: refuse it now rather than wait for an end of
    // header that may never come.
    else if (hasBareLineBreak(text)) refuse(out, 400, "bare CR or LF");
    return 0;
  }
  size_t headerSize = end + 4;
  if (headerSize > limits_.maxHeaderBytes) return refuse(out, 431, "request header too large"), 0;
  if (!parseHeader(head, headerSize, out)) return 0;

  RequestParser& p = *parser_;
  if (p.is_done()) {
    dispatch(out, false);
    if (!closing_) endRequest();
    return headerSize;
  }
  if (p.content_length().value_or(0) > limits_.maxDiscardedBody || p.expectContinue) {
    // Answer at once rather than wait for a body that may never come, and close, as the
    // body is left unread (RFC 9110 §10.1.1).
    dispatch(out, true);
    return headerSize;
  }
  p.eager(true);
  size_t used = headerSize + readBody(head + headerSize, size - headerSize, out);
  // The body goes on in later reads: keep the header, whose views die with this input.
  if (parser_ && !closing_) savedHeader_.assign(head, headerSize);
  return used;
}

size_t HttpConnection::Impl::readBody(const char* data, size_t size, std::string& out) {
  if (size == 0) return 0;
  RequestParser& p = *parser_;
  error_code ec;
  size_t used = p.put(boost::asio::const_buffer(data, size), ec);
  if (ec == http::error::need_more) {
    // Only a chunk's size line can be incomplete; it has no reason to be long.
    if (used == 0 && size > limits_.maxHeaderBytes) refuse(out, 400, "chunk header too long");
    return used;
  }
  if (ec == http::error::body_limit && p.bodyTooLarge) {
    dispatch(out, true);
    return used;
  }
  if (ec) {
    refuse(out, 400, ec.message());
    return used;
  }
  if (p.is_done()) {
    dispatch(out, false);
    if (!closing_) endRequest();
  }
  return used;
}

void HttpConnection::Impl::dispatch(std::string& out, bool forceClose) {
  if (forceClose) closing_ = true;
  // The header and what it points to are still in this input: the check's work stands.
  if (savedHeader_.empty()) return dispatchWith(*parser_, *target_, out, forceClose);
  // The views of the first parse pointed into a buffer long reused: parse the kept header
  // again, now as a message without a body.
  RequestParser again(scratch().fields, savedHeader_.data(),
                      savedHeader_.data() + savedHeader_.size());
  again.header_limit(static_cast<std::uint32_t>(savedHeader_.size() + 1));
  again.skip(true);
  error_code ec;
  again.put(boost::asio::const_buffer(savedHeader_.data(), savedHeader_.size()), ec);
  if (ec || !again.is_done()) {
    // It parsed once already; failing now would be a fault of ours, not the client's.
    logLine("http: could not parse a request header again: " + ec.message());
    refuse(out, 500, "");
    return;
  }
  std::optional<RequestTarget> target = decodeTarget(again);
  if (!target) return refuse(out, 400, "malformed request target");
  dispatchWith(again, *target, out, forceClose);
}

void HttpConnection::Impl::dispatchWith(RequestParser& p, const RequestTarget& target,
                                        std::string& out, bool forceClose) {
  Scratch& s = scratch();

  Request request;
  request.method = p.method;
  request.target = p.target;
  request.path = s.decodedPath;
  request.query = target.query;
  request.host = target.hasAuthority ? target.authority : p.host;
  request.version = p.version;
  request.headers = s.fields;

  // RFC 9112 §6.1: a chunked HTTP/1.0 request has faulty framing; answer it, then close.
  bool keepAlive = p.keep_alive() && !forceClose && !closeAfterCurrent_ &&
                   !(p.version < 11 && p.transferEncodingCount);
  ResponseBuffer& response = s.response;
  response.reset(request.isHead());
  try {
    handler_(response, request);
  } catch (const std::exception& e) {
    logLine("http: fault serving " + peer_.peerAddress() + ": " + e.what());
    closing_ = true;
    return;
  } catch (...) {
    logLine("http: fault serving " + peer_.peerAddress() + ": unknown exception");
    closing_ = true;
    return;
  }
  bool close = !keepAlive || response.wantsClose();
  response.serializeTo(out, request.version, close);
  if (close) {
    closing_ = true;
    clientDone_ = !p.keep_alive() && !forceClose;
  }
}

HttpConnection::Progress HttpConnection::Impl::consume(char* data, size_t size, std::string& out) {
  size_t pos = 0;
  while (!closing_ && pos < size) {
    if (out.size() >= limits_.maxPendingOutput) return {pos, false, true, false};
    if (!parser_) {
      // RFC 9112 §2.2: empty lines before a request line are ignored.
      while (pos < size && (data[pos] == '\r' || data[pos] == '\n')) {
        ++pos;
        emptyLinesOnly_ = true;
      }
      if (pos == size) break;
      emptyLinesOnly_ = false;
      startRequest();
    }
    size_t used = parser_->headerDone ? readBody(data + pos, size - pos, out)
                                      : readHeader(data + pos, size - pos, out);
    if (used == 0) break;
    pos += used;
  }
  return {pos, closing_, false, clientDone_};
}

HttpConnection::HttpConnection(const Handler& handler, const PeerInfo& peer,
                               ConnectionLimits limits)
    : impl_(std::make_unique<Impl>(handler, peer, limits)) {}

HttpConnection::~HttpConnection() = default;

HttpConnection::Progress HttpConnection::consume(char* input, size_t size, std::string& out) {
  return impl_->consume(input, size, out);
}

bool HttpConnection::inRequest() const { return impl_->inRequest(); }
bool HttpConnection::inBody() const { return impl_->inBody(); }
void HttpConnection::closeAfterCurrent() { impl_->closeAfterCurrent(); }
