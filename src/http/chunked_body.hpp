// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parse_outcome.hpp"

// The framing of a chunked request body (RFC 9112 §7.1), read and dropped. Every byte is
// decided as it comes: chunk sizes, extensions, the CRLF after each chunk's data and the
// trailer fields are checked against the grammar one byte at a time, so a body that cannot
// become valid is refused the moment it shows, and nothing is ever kept to be looked at again.
class ChunkedBody {
 public:
  // `maxDiscardedBody`: the chunks' data in all; `maxHeaderBytes`: one chunk-size line with
  // its extensions, and also the whole trailer section.
  ChunkedBody(std::uint64_t maxDiscardedBody, std::uint32_t maxHeaderBytes)
      : maxDiscardedBody_(maxDiscardedBody), maxHeaderBytes_(maxHeaderBytes) {}

  // Done once the body ended, `used` bytes of the input its last; NeedBody when all of the
  // input was used and the body goes on; TooLarge when the chunks' data would exceed the limit.
  ParseOutcome read(const char* data, size_t size);

 private:
  enum class State : std::uint8_t {
    Size,       // hexadecimal digits of a chunk-size
    SizeWhite,  // white space after the size or an extension, before ";"
    NameStart,  // after ";" and any white space: an extension's name begins
    Name,
    NameWhite,   // white space after a name, before "=" or ";"
    ValueStart,  // after "=" and any white space: a token or a quoted string begins
    Token,
    Quoted,
    QuotedPair,  // after a backslash inside a quoted string
    AfterQuoted,
    LineFeed,  // the CR ending a chunk-size line came
    Data,
    DataCr,  // the data is complete; its CRLF follows
    DataLf,
    TrailerStart,  // a trailer field begins, or the CRLF ending the body
    TrailerName,
    TrailerValue,
    TrailerLf,  // the CR ending a trailer field came
    FinalLf,    // the CR ending the body came
    Finished,
  };

  static ParseRefusal fail(size_t used, std::string_view problem) {
    return {ParseRefusal::Fault::Malformed, used, problem};
  }
  // Ends a chunk-size line: its data follows, or the trailers after the last chunk.
  bool endSizeLine();

  std::uint64_t maxDiscardedBody_;
  std::uint64_t dataSeen_ = 0;
  std::uint64_t size_ = 0;  // the current chunk's size, then what is left of its data
  std::uint32_t maxHeaderBytes_;
  std::uint32_t lineBytes_ = 0;  // of the current chunk-size line, or of all trailer fields
  State state_ = State::Size;
  bool sawDigit_ = false;
  // While a trailer field's name arrives: which of the names a trailer may not carry it can
  // still be (one bit each), and how many of its bytes came.
  std::uint8_t framingNames_ = 0;
  std::uint8_t namePosition_ = 0;
};
