// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chunked_body.hpp"
#include "message.hpp"
#include "parse_outcome.hpp"

// What the layer checks of a request's header, besides the fields the handler sees. Every
// view points into the header's bytes.
struct RequestHead {
  std::string_view method, target, host;
  int version = 0;                // 10 or 11
  bool targetHasPercent = false;  // a '%' in the target: its path may need decoding
  bool targetHasQuery = false;    // a '?' in the target
  // No '/' in the target is followed by a '/' or a '.': an origin-form target's path is then
  // one that cleaning leaves as it is, unless escapes decode to such a pair. False if unknown.
  bool targetHasNoSlashPair = false;
  // The (last) Host is a reg-name alone, no port and no escapes: validHost() holds for it.
  bool hostIsRegName = false;
  int hostCount = 0, contentLengthCount = 0, transferEncodingCount = 0;
  // The transfer codings of every Transfer-Encoding field, in order (RFC 9112 §6.1).
  int chunkedCount = 0;
  bool lastCodingChunked = false;
  bool unsupportedCoding = false, emptyCoding = false, expectContinue = false;
  bool keepAlive = false;
  std::uint64_t contentLength = 0;  // when the body is framed by Content-Length
  ProxyAsk proxy;
};

// The request parser: a whole header at a time, in one pass over its bytes, then the body as
// it arrives, which is read and dropped; the body's framing is decided a byte at a time. It
// sits inside its connection's session for as long as the connection lasts, and is never copied
// or moved.
class RequestParser {
 public:
  // Header fields are appended to `fields`, which is cleared first. A chunked body's size
  // lines, and its trailer section, may each be `maxHeaderBytes` bytes long.
  RequestParser(std::vector<HeaderField>& fields, std::uint64_t maxDiscardedBody,
                std::uint32_t maxHeaderBytes);
  // A parser that lives as long as its connection: each header names the fields it fills.
  RequestParser(std::uint64_t maxDiscardedBody, std::uint32_t maxHeaderBytes);
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Parses the header at the start of `input`, which may hold less than the header (NeedMore)
  // or more (the body, later requests). The line breaks are judged first, as scanHeader()
  // judges them: a defect there is refused whatever else is wrong, and before the blank line
  // came. A higher minor version of HTTP/1 is rewritten in place to 1.1 (RFC 9110 §2.5), and
  // so is another major version, only to read the fields before the answer that refuses it.
  // The framing is only read here; whether it is acceptable is the caller's to decide from
  // head(). Called again after NeedMore, it starts over. Done, or NeedBody when a body
  // follows; a refusal is Malformed, or BadVersion when only the version is wrong.
  ParseOutcome parseHeader(char* input, size_t size);
  // The same, appending the fields to `fields` from now on.
  ParseOutcome parseHeader(char* input, size_t size, std::vector<HeaderField>& fields);
  const RequestHead& head() const { return head_; }

  // Feeds body bytes: Done, NeedBody while the body goes on, TooLarge when it goes beyond
  // `maxDiscardedBody`, or a refusal (Malformed). `used` is less than `size` only when the
  // body ended, or was refused, within them.
  ParseOutcome readBody(const char* data, size_t size);

 private:
  enum class Field : std::uint8_t {
    Other,
    Host,
    Expect,
    Connection,
    ContentLength,
    TransferEncoding,
    XCode,
    XFormat,
    ForApplication,  // one of the fields ProxyAsk::forApplication stands for
    Fold,            // not a field's: a line that begins with white space
  };
  // Steps of parseHeader(), inlined into its one pass.
  [[gnu::always_inline]] static Field knownName(const char*& q, const char* end);
  [[gnu::always_inline]] const char* requestLine(const char* input, const char* end);
  [[gnu::always_inline]] ParseOutcome framing(size_t headerSize);
  static ParseOutcome judgeRequestLine(std::string_view text);
  ParseOutcome judgeLinesFrom(std::string_view input, const char* line,
                              std::string_view problem) const;
  // A field's own refusal; the line breaks from its line on may still name another first.
  Result<void, ParseRefusal> noteField(Field field, std::string_view value);
  Result<void, ParseRefusal> noteContentLength(std::string_view value);
  Result<void, ParseRefusal> noteTransferEncoding(std::string_view value);
  void noteConnection(std::string_view value);

  RequestHead head_;
  // What the fields said so far that only the parse needs.
  bool finalChunked_ = false;  // a Transfer-Encoding whose last coding is chunked came
  bool haveLength_ = false;    // a valid Content-Length came
  bool closeToken_ = false, keepAliveToken_ = false;  // in Connection or Proxy-Connection
  // The request line's version is read as HTTP/1.1, and says another: it is rewritten so once
  // the header is known to be whole.
  bool readAsOneOne_ = false;
  std::vector<HeaderField>* fields_;
  std::uint64_t maxDiscardedBody_;
  std::uint32_t maxHeaderBytes_;
  std::uint64_t lengthLeft_ = 0;  // of a body framed by Content-Length
  ChunkedBody chunked_;
  bool isChunked_ = false;
};
