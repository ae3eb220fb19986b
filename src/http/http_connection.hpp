#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "message.hpp"

struct ConnectionLimits {
  // The request line and header fields together; more is answered 431.
  size_t maxHeaderBytes = 64 * 1024;
  // A request body the server reads and throws away to keep the connection; beyond this the
  // request is answered and the connection closed instead.
  std::uint64_t maxDiscardedBody = 256 * 1024;
  // Answers gathered before they must be written out, so that a client pipelining without
  // reading its answers cannot make the server buffer without bound.
  size_t maxPendingOutput = 256 * 1024;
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
class HttpConnection {
 public:
  HttpConnection(const Handler& handler, const PeerInfo& peer, ConnectionLimits limits = {});
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  struct Progress {
    size_t consumed = 0;      // bytes of input used; the caller keeps the rest for next time
    bool close = false;       // write out what `out` holds, then close the connection
    bool outputFull = false;  // stopped early: write `out`, then call again with the rest
    // With `close`: the last answer went to a request that asked for the connection to end,
    // and that request was read whole.
    bool clientDone = false;
  };

  // Consumes what it can of `input` (which it may rewrite in place), appending the answers to
  // `out`. Bytes of a request still incomplete are left unconsumed, except for a body being
  // thrown away.
  Progress consume(char* input, size_t size, std::string& out);

  // Every answer from now on closes the connection (the server is stopping).
  void closeAfterCurrent();

  // A request has begun and is not complete yet.
  bool inRequest() const;
  // The current request's header is complete and its body is still arriving.
  bool inBody() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};
