#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "message.hpp"

// What the layer checks of a request's header, besides the fields the handler sees. Every
// view points into the header's bytes.
struct RequestHead {
  std::string_view method, target, host;
  int version = 0;  // 10 or 11
  int hostCount = 0, contentLengthCount = 0, transferEncodingCount = 0;
  bool unsupportedCoding = false, emptyCoding = false, expectContinue = false;
  bool foldedField = false;
  bool keepAlive = false;
  std::uint64_t contentLength = 0;  // when the body is framed by Content-Length
};

// The request parser: a whole header at a time, then the body as it arrives, which is read
// and dropped. It sits inside its connection's exchange for as long as one request lasts,
// and is never copied or moved.
class RequestParser {
 public:
  enum class Status {
    Done,         // the request is complete
    NeedBody,     // the header is fine; a body follows
    TooLarge,     // the header, or the body beyond `maxBody`
    BadVersion,   // not HTTP/1.x
    Malformed,
  };
  struct Outcome {
    Status status;
    size_t used = 0;  // body bytes used (readBody)
    std::string detail;  // what was wrong, for a refusal
  };

  // Header fields are appended to `fields`, which is cleared first.
  RequestParser(std::vector<HeaderField>& fields, std::uint64_t maxBody);
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Parses `header`, which holds exactly a request line and header fields up to and including
  // the blank line. A higher minor version of HTTP/1 is rewritten in place to 1.1 (RFC 9110
  // §2.5). With `bodiless`, whatever the framing says, no body is expected.
  Outcome parseHeader(char* header, size_t size, bool bodiless = false);
  const RequestHead& head() const { return head_; }

  // Feeds body bytes; `used` may be less than `size` when a chunk's size line is cut.
  Outcome readBody(const char* data, size_t size);

 private:
  class Impl;
  Impl& impl();

  RequestHead head_;
  std::vector<HeaderField>* fields_;
  std::uint64_t maxBody_;
  // Beast's parser lives here rather than on the heap: one per connection, reused by
  // constructing it afresh for each request.
  alignas(16) unsigned char storage_[144];
};
