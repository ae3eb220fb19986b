// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kept_headers.hpp"
#include "message.hpp"

// RFC 9110 §15.3.5, §15.3.6, §15.4.5: these answers carry no content.
inline bool bodyAllowed(int status) { return status != 204 && status != 205 && status != 304; }

// The response a handler builds, kept until it is serialized. One instance is reused for every
// request a thread serves, so its buffers stop growing once they have reached their working size.
class ResponseBuffer final : public ResponseWriter {
 public:
  // Inline, as it is called once for every answer.
  void reset(bool headRequest) {
    status_ = 0;
    head_ = headRequest;
    close_ = false;
    hasContentType_ = false;
    headers_.clear();
    lines_ = {};
    pieceCount_ = 0;
    copiedSize_ = 0;
    bodySize_ = 0;
    openingType_ = {};
  }

  void addHeader(std::string_view name, std::string_view value) override;
  void addHeaderLines(std::string_view lines, bool namesType) override;
  void writeHeaderWithLines(int status, std::string_view lines, bool namesType) override;
  void writeHeader(int status) override;
  // Both are copied, in one piece, when the lasting run is short.
  [[nodiscard]] bool write(std::string_view bytes, std::string_view lasting = {}) override;
  // The view is kept until serializeTo, which saves a copy of the bytes; a short run that
  // follows copied bytes is copied onto them, as one piece costs less to put out than two.
  // The type stands for the sniffed one when these bytes open the body.
  [[nodiscard]] bool writeLasting(std::string_view bytes, std::string_view type = {}) override;
  // A write is refused only for a status that allows no body.
  Error refusal() const override;

  int status() const { return status_ == 0 ? 200 : status_; }
  bool wantsClose() const { return close_; }

  // Appends the response: status line, Date, Content-Type (derived from
  // the body when the handler set none), Content-Length, the Connection header when `close`
  // differs from the version's default, the handler's headers, then the body unless HEAD.
  void serializeTo(std::string& out, int requestVersion, bool close, std::string_view date) const;

 private:
  // The body is a sequence of pieces: views of lasting bytes, and runs of `copied_`.
  struct Piece {
    const char* lasting;  // nullptr: the piece is `copied_` from `offset` on
    size_t offset;
    size_t size;
  };

  // serializeTo for an answer unlike the last of its kind, or with more than lines made once.
  void serializeSlowly(std::string& out, int requestVersion, bool close,
                       std::string_view date) const;
  // Whether `size` bytes of body may follow the status (taken as 200 if none was written).
  bool admitBody(size_t size) {
    if (status_ == 0) status_ = 200;
    return size == 0 || bodyAllowed(status_);
  }
  [[noreturn]] static void throwInvalidStatus(int status);
  // The writes once the body is admitted.
  void copyIn(std::string_view bytes);
  void keepLasting(std::string_view bytes);
  bool copyOntoLast(std::string_view bytes);
  bool keepWithRoom(std::string_view bytes);
  void growCopied(size_t more);
  void growPieces();
  // Lines after other fields: they join the copied ones, after them.
  void copyLines(std::string_view lines);
  void addPiece(Piece piece) {
    if (pieceCount_ == pieceCapacity_) growPieces();
    pieces_[pieceCount_++] = piece;
  }
  // `n` bytes just laid down at the end of `copied_` join the body. Copies that follow one
  // another make one piece.
  void noteCopied(size_t n) {
    if (pieceCount_ != 0 && pieces_[pieceCount_ - 1].lasting == nullptr)
      pieces_[pieceCount_ - 1].size += n;
    else
      addPiece({nullptr, copiedSize_, n});
    copiedSize_ += n;
    bodySize_ += n;
  }
  std::span<const Piece> pieces() const { return {pieces_.get(), pieceCount_}; }
  // The body's first bytes, as many as sniffing its type looks at.
  std::string_view bodyStart(char (&scratch)[512]) const;
  // The handler's fields as they go out, from either of the two places they are kept.
  std::string_view fields() const { return lines_.empty() ? std::string_view(headers_) : lines_; }

  int status_ = 0;
  bool head_ = false;
  bool close_ = false;
  bool hasContentType_ = false;
  std::string headers_;
  // Lines made once that came before any other field: kept as a view rather than copied. At
  // most one of `lines_` and `headers_` is ever not empty.
  std::string_view lines_;
  // Kept by hand, as the copied bytes are, so that adding a piece is one check and one store.
  std::unique_ptr<Piece[]> pieces_;
  size_t pieceCount_ = 0;
  size_t pieceCapacity_ = 0;
  // The copied bytes, kept by hand so that a copy is one size check and one memcpy.
  std::unique_ptr<char[]> copied_;
  size_t copiedSize_ = 0;
  size_t copiedCapacity_ = 0;
  size_t bodySize_ = 0;
  std::string_view openingType_;  // what the body's opening bytes were known to show, if said
  // The longest lasting run that is copied onto copied bytes before it.
  static constexpr size_t kShortRun = 256;
  // The headers made for earlier answers, known by address (kept_headers.hpp).
  mutable KeptHeaders kept_;
};

// The Date header's value, formatted once a second. Each event loop keeps its own, so no
// lock is needed.
class HttpDate {
 public:
  std::string_view current() {
    std::time_t now = std::time(nullptr);
    if (now != second_) refresh(now);
    return {text_, size_};
  }

 private:
  void refresh(std::time_t now);

  std::time_t second_ = -1;
  // Written in place once a second, so that keeping the date never allocates.
  char text_[40] = {};
  size_t size_ = 0;
};

// Appends the header line "name: value\r\n" as an answer carries it: CR, LF and NUL in the
// value become spaces, lest they start a line of their own. For lines made once, to be given
// to ResponseBuffer::addHeaderLines.
void appendHeaderLine(std::string& out, std::string_view name, std::string_view value);

// Appends "HTTP/1.1 <status> <reason>\r\n".
void appendStatusLine(std::string& out, int status);
