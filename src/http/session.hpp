// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "message.hpp"
#include "request_line.hpp"
#include "request_parser.hpp"
#include "request_target.hpp"
#include "response.hpp"

struct SessionLimits {
  // The request line and header fields together; more is answered 431. A chunked body's
  // size line with its extensions, and its trailer section, may each be as long; more is a 400.
  size_t maxHeaderBytes = 64 * 1024;
  // A request body the server reads and throws away to keep the connection; beyond this the
  // request is answered and the connection closed instead.
  std::uint64_t maxDiscardedBody = 256 * 1024;
  // Answers gathered before they must be written out, so that a client pipelining without
  // reading its answers cannot make the server buffer without bound: what one call may owe
  // the client beyond its last answer. The connection reads no more until the socket has
  // taken it, so this is also the most a connection keeps for a reader that does not read.
  // 32 KiB is a few dozen of the common answers, or two of the largest (sixteen ranges of the
  // stylesheet), and more than a socket's first send buffer takes at once: a pipelining
  // client that reads keeps its socket full.
  size_t maxPendingOutput = 32 * 1024;
};

// What the sessions of one event loop share: it is lent to one session for the length of
// one call, so reusing it keeps the steady state free of allocations. Never shared between
// threads.
struct SessionScratch {
  std::vector<HeaderField> fields;
  // The current request's target as checked, and its path: a view of the raw path, or of
  // `decodedPath` when it needed decoding. Valid during the call that read the header.
  std::optional<RequestTarget> target;
  std::string_view path;
  std::string decodedPath;
  ResponseBuffer response;
  HttpDate date;
  // What the answers of one call may add to the output at most, besides maxPendingOutput:
  // the room the connection's memory budget has left. Set by the caller before each call; at
  // least one answer is built whatever it says.
  size_t outputRoom = SIZE_MAX;
  // The Date of every answer one call writes: read once a call, as pipelined requests arrive
  // many to a call, and the clock moves a second in far more than a call lasts.
  std::string_view today;
};

// Names the client for the log; asked only when there is something to log.
class PeerInfo {
 public:
  virtual std::string peerAddress() const = 0;

 protected:
  ~PeerInfo() = default;
};

// The HTTP/1.x protocol of one connection, free of sockets: request bytes go in, answer bytes
// come out. Requests are parsed, checked and handed to the handler one at a time, so
// pipelined requests are answered in order; a request the layer refuses gets a short
// plain-text answer and ends the connection, and never reaches the handler.
class Session {
 public:
  Session(const Handler& handler, const PeerInfo& peer, SessionLimits limits = {});
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Where the connection's protocol stands after a call; the connection starts its clocks
  // from the changes (src/README.md has the table).
  enum class Phase {
    Idle,        // between requests: nothing of the next one has come
    BlankLines,  // empty lines came before a request line, and nothing else yet
    Header,      // part of a header came; so did input left for a later call
    Body,        // a whole header came, and its body is still arriving
    Closing,     // the last answer is written: the connection ends once it is out
  };
  // What becomes of the connection once the answers of a call are out.
  enum class Ending {
    KeepOpen,
    // The last answer went to a request that asked for the close, and nothing came after
    // it (RFC 9112 §9.6): the connection may close at once.
    Close,
    // Anything else that ends it: the client may still be sending, so the close lingers,
    // lest closing with its input unread reset the connection before the answer is read.
    Linger,
  };
  struct Progress {
    size_t consumed = 0;  // bytes of input used; the caller offers the rest again later
    Phase phase = Phase::Idle;
    Ending ending = Ending::KeepOpen;
  };
  // Where it stands now, and how the connection is to end: both as the last call left them.
  Phase phase() const { return phase_; }
  Ending ending() const { return ending_; }

  // Consumes what it can of `input` (which it may rewrite in place), appending the answers to
  // `out`. Bytes of a request still incomplete are left unconsumed, except for a body being
  // thrown away; so are requests after the answers have filled `out` to its limit, which the
  // caller offers again once `out` is written. `scratch` is only used during the call.
  Progress consume(char* input, size_t size, std::string& out, SessionScratch& scratch);

  // Every answer from now on closes the connection (the server is stopping).
  void closeAfterCurrent() { closeAfterCurrent_ = true; }
  // The server is stopping while a request's body is still arriving: it is answered now, and
  // the connection is to close. No handler reads a body, so the answer needs none of the rest,
  // and waiting for it would hold the stop for as long as the client cares to take.
  void answerBeforeBodyEnds(std::string& out, SessionScratch& scratch);
  // The memory it holds between calls: the header of a body still arriving.
  size_t heldBytes() const {
    if (!saved_) return 0;
    return sizeof(Saved) + saved_->header.capacity() +
           saved_->fields.capacity() * sizeof(HeaderField) + saved_->decodedPath.capacity();
  }
  // The server is short of memory: a header still arriving is answered 431 as one too large
  // would be, the answer appended to `out`, and the connection is to close.
  void answerHeaderTooLarge(std::string& out, SessionScratch& scratch);

 private:
  // The rest of a header that began in an earlier call.
  size_t readRestOfHeader(char* head, size_t size, std::string& out, SessionScratch& s);
  // Whatever the parse of a header at `head` said, but the plain request consume() answers.
  size_t afterParse(const ParseOutcome& o, char* head, size_t size, std::string& out,
                    SessionScratch& s);
  size_t readBody(const char* data, size_t size, std::string& out, SessionScratch& s);
  // Appends the layer's short answer for a request it will not serve, and ends the
  // connection. `headRequest`: the request's method is known, and is HEAD (RFC 9110 §9.3.2:
  // no content).
  void answerErrorAndClose(std::string& out, int status, std::string_view detail, SessionScratch& s,
                           bool headRequest = false);
  // The connection ends once this call's answers are out; `clientAsked`: because the client
  // said so, with nothing else to make the close wait.
  void beginClosing(bool clientAsked) {
    phase_ = Phase::Closing;
    clientAskedClose_ = clientAsked;
  }
  // The one writer of the ending, from the facts a call leaves, as a finalize step would: a
  // connection that is not closing stays open; one the client asked to close, and that sent
  // nothing after, may close at once (RFC 9112 §9.6); any other close lingers, as the client
  // may still be sending.
  // Until it closes the connection stays open, and a session never reopens.
  void settle(bool inputWaiting) {
    if (phase_ == Phase::Closing)
      ending_ = clientAskedClose_ && !inputWaiting ? Ending::Close : Ending::Linger;
  }
  // Part of a header came and was left for the next call.
  bool headerBegun() const { return scanned_ != 0; }
  bool checkHeader(std::string& out, SessionScratch& s, bool otherVersion);
  // Builds the request the handler sees from the parse, the checks and what was saved.
  void answer(std::string& out, bool forceClose, SessionScratch& s);
  // Hands `request`, read from `h`, to the handler and appends the answer.
  void respond(std::string& out, bool forceClose, SessionScratch& s, const Request& request,
               const RequestHead& h);
  void save(const char* header, size_t size, SessionScratch& s);
  void endRequest();

  const Handler& handler_;
  const PeerInfo& peer_;
  SessionLimits limits_;
  RequestParser parser_;
  // Body: a whole header is in hand and its request is not over. BlankLines: empty lines
  // have arrived and no request line yet; they start a request as far as the header deadline
  // is concerned, so they cannot keep an idle connection open forever.
  Phase phase_ = Phase::Idle;
  Ending ending_ = Ending::KeepOpen;
  bool clientAskedClose_ = false;
  bool closeAfterCurrent_ = false;
  // How much of a header begun in an earlier call was searched for its end already; 0 when
  // none was begun, as input left over after answers filled the output is parsed afresh.
  size_t scanned_ = 0;
  RequestLineCheck lineCheck_;  // and whether its request line can still be one
  // A request whose body spans several calls: its header, kept with the views of its one
  // parse moved onto the copy, as the input they pointed into is gone by the body's end.
  struct Saved {
    std::string header;
    RequestHead head;
    std::vector<HeaderField> fields;
    RequestTarget target;
    std::string decodedPath;
  };
  std::unique_ptr<Saved> saved_;
};
