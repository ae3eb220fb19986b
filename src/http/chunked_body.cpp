// SPDX-License-Identifier: Apache-2.0
#include "chunked_body.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "byte_classes.hpp"
#include "text.hpp"

using byte_class::isFieldValueByte;
using byte_class::isOws;
using byte_class::isTchar;

namespace {

// qdtext (RFC 9110 §5.6.4): HTAB, SP, and the visible bytes and obs-text but '"' and '\'.
bool isQuotedText(unsigned char c) {
  return c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5B) || (c >= 0x5D && c != 0x7F);
}

// RFC 9110 §6.5.1: fields that frame or route the message cannot come after its content. Host
// would name another resource than the one being answered, and is refused. Content-Length and
// Transfer-Encoding, once the last chunk is read, can change nothing: like every other trailer
// field they are read and dropped (§6.5), and the request is served, as a proxy in front that
// forwards them expects.
constexpr std::array<std::string_view, 1> kHeaderOnlyNames = {"host"};
constexpr std::uint8_t kAllHeaderOnlyNames = (1u << kHeaderOnlyNames.size()) - 1;

constexpr std::string_view kBareLineBreak = "bare CR or LF";
constexpr std::string_view kBadSize = "malformed chunk size";
constexpr std::string_view kBadExtension = "malformed chunk extension";

}  // namespace

bool ChunkedBody::endSizeLine() {
  if (size_ == 0) {
    state_ = State::TrailerStart;
    lineBytes_ = 0;
    return true;
  }
  if (size_ > maxDiscardedBody_ - dataSeen_) return false;
  dataSeen_ += size_;
  state_ = State::Data;
  return true;
}

ParseOutcome ChunkedBody::read(const char* data, size_t size) {
  size_t i = 0;
  while (i < size) {
    if (state_ == State::Data) {
      std::uint64_t n = std::min<std::uint64_t>(size_, size - i);
      size_ -= n;
      i += static_cast<size_t>(n);
      if (size_ == 0) state_ = State::DataCr;
      continue;
    }
    const char c = data[i];
    const size_t used = i + 1;
    bool inLine = state_ <= State::LineFeed;
    bool inTrailers = state_ >= State::TrailerStart && state_ <= State::FinalLf;
    if ((inLine || inTrailers) && ++lineBytes_ > maxHeaderBytes_)
      return fail(used, inLine ? "chunk header too long" : "trailer section too large");
    switch (state_) {
      case State::Size:
        if (int v = hexValue(static_cast<unsigned char>(c)); v >= 0) {
          if (size_ > (std::numeric_limits<std::uint64_t>::max() >> 4))
            return fail(used, "chunk size beyond 64 bits");
          size_ = size_ * 16 + static_cast<unsigned>(v);
          sawDigit_ = true;
          break;
        }
        if (!sawDigit_) return fail(used, kBadSize);
        if (c == '\r')
          state_ = State::LineFeed;
        else if (c == ';')
          state_ = State::NameStart;
        else if (isOws(c))
          state_ = State::SizeWhite;
        else
          return fail(used, c == '\n' ? kBareLineBreak : kBadSize);
        break;
      // chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
      case State::SizeWhite:
        if (c == ';')
          state_ = State::NameStart;
        else if (!isOws(c))
          return fail(used, kBadExtension);
        break;
      case State::NameStart:
        if (isTchar(c))
          state_ = State::Name;
        else if (!isOws(c))
          return fail(used, kBadExtension);
        break;
      case State::Name:
        if (c == '\r')
          state_ = State::LineFeed;
        else if (c == ';')
          state_ = State::NameStart;
        else if (c == '=')
          state_ = State::ValueStart;
        else if (isOws(c))
          state_ = State::NameWhite;
        else if (!isTchar(c))
          return fail(used, c == '\n' ? kBareLineBreak : kBadExtension);
        break;
      case State::NameWhite:
        if (c == ';')
          state_ = State::NameStart;
        else if (c == '=')
          state_ = State::ValueStart;
        else if (!isOws(c))
          return fail(used, kBadExtension);
        break;
      case State::ValueStart:
        if (c == '"')
          state_ = State::Quoted;
        else if (isTchar(c))
          state_ = State::Token;
        else if (!isOws(c))
          return fail(used, kBadExtension);
        break;
      case State::Token:
      case State::AfterQuoted:
        if (c == '\r')
          state_ = State::LineFeed;
        else if (c == ';')
          state_ = State::NameStart;
        else if (isOws(c))
          state_ = State::SizeWhite;
        else if (state_ == State::AfterQuoted || !isTchar(c))
          return fail(used, c == '\n' ? kBareLineBreak : kBadExtension);
        break;
      case State::Quoted:
        if (c == '"')
          state_ = State::AfterQuoted;
        else if (c == '\\')
          state_ = State::QuotedPair;
        else if (!isQuotedText(static_cast<unsigned char>(c)))
          return fail(used, c == '\r' || c == '\n' ? kBareLineBreak : kBadExtension);
        break;
      case State::QuotedPair:
        // quoted-pair = "\" ( HTAB / SP / VCHAR / obs-text )
        if (!isFieldValueByte(c)) return fail(used, kBadExtension);
        state_ = State::Quoted;
        break;
      case State::LineFeed:
        if (c != '\n') return fail(used, kBareLineBreak);
        if (!endSizeLine()) return ParseProgress{ParseStatus::TooLarge, used};
        break;
      case State::DataCr:
        if (c != '\r') return fail(used, "chunk data not followed by CRLF");
        state_ = State::DataLf;
        break;
      case State::DataLf:
        if (c != '\n') return fail(used, "chunk data not followed by CRLF");
        state_ = State::Size;
        size_ = 0;
        sawDigit_ = false;
        lineBytes_ = 0;
        break;
      // trailer-section = *( field-line CRLF ), then the CRLF that ends the body.
      case State::TrailerStart:
        if (c == '\r') {
          state_ = State::FinalLf;
          break;
        }
        if (!isTchar(c)) {
          // RFC 9112 §5.2: a line that starts with white space is an obsolete fold.
          return fail(used, isOws(c)    ? "obsolete line folding"
                            : c == '\n' ? kBareLineBreak
                                        : "malformed trailer field");
        }
        state_ = State::TrailerName;
        framingNames_ = kAllHeaderOnlyNames;
        namePosition_ = 0;
        [[fallthrough]];
      case State::TrailerName:
        if (c == ':') {
          for (size_t k = 0; k < kHeaderOnlyNames.size(); ++k)
            if ((framingNames_ >> k & 1) && kHeaderOnlyNames[k].size() == namePosition_)
              return fail(used, "framing field in trailers");
          state_ = State::TrailerValue;
          break;
        }
        if (!isTchar(c)) return fail(used, c == '\n' ? kBareLineBreak : "malformed trailer field");
        for (size_t k = 0; k < kHeaderOnlyNames.size(); ++k) {
          std::string_view n = kHeaderOnlyNames[k];
          char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
          if (namePosition_ >= n.size() || n[namePosition_] != lower)
            framingNames_ &= static_cast<std::uint8_t>(~(1u << k));
        }
        if (namePosition_ < 255) ++namePosition_;
        break;
      case State::TrailerValue:
        if (c == '\r')
          state_ = State::TrailerLf;
        else if (!isFieldValueByte(c))
          return fail(used, c == '\n' ? kBareLineBreak : "malformed trailer field");
        break;
      case State::TrailerLf:
        if (c != '\n') return fail(used, kBareLineBreak);
        state_ = State::TrailerStart;
        break;
      case State::FinalLf:
        if (c != '\n') return fail(used, kBareLineBreak);
        state_ = State::Finished;
        return ParseProgress{ParseStatus::Done, used};
      case State::Data:
      case State::Finished:
        return ParseProgress{ParseStatus::Done, i};
    }
    ++i;
  }
  return ParseProgress{ParseStatus::NeedBody, size};
}
