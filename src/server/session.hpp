#pragma once

#include <cstdint>
#include <string>

#include "http_connection.hpp"
#include "worker.hpp"

// One connection on a non-blocking socket. It runs as far as the socket allows each time the
// loop reports it ready, and remembers what the kernel last said: a read that came back
// short drained the socket, so nothing is read again until the next report of input.
class Session final : public PeerInfo {
 public:
  Session(Worker& worker, int fd);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Each of these may end the session, deleting it.
  void start();
  void onEvents(std::uint32_t events);
  void abort();
  // Another loop handed this connection over: it is served from `worker`'s thread from now on.
  void adopted(Worker& worker);
  // Closes the connection now if it is between requests, else after the current answer.
  void drain();

  std::string peerAddress() const override;
  bool expired(Clock::time_point now);

  Session* prev = nullptr;
  Session* next = nullptr;
  bool queued = false;  // waiting in its worker's list for another turn

 private:
  enum class State { Reading, Writing, Lingering, Closed };

  void advance();
  void settle();
  void readAndServe();
  void serve(char* data, size_t size);
  void send(const std::string& out);
  bool setNoDelay();
  void writeRest();
  void afterWrite();
  void lingerClose();
  void discardInput();
  // After a failed read or write: what errno says about the socket's readiness `ready`.
  void socketError(bool& ready);
  bool idle() const;

  Worker* worker_;  // the loop that serves it, which changes only before it is watched
  int fd_;
  HttpConnection http_;
  State state_ = State::Reading;
  Clock::time_point deadline_;
  // What the kernel last told us: input may be waiting, and the socket has room to write.
  bool readable_ = true;
  bool writable_ = true;
  bool watched_ = false;
  bool adopted_ = false;  // handed over by the loop that accepted it
  bool watchingWrites_ = false;
  bool noDelay_ = false;
  bool closeAfterWrite_ = false;
  // The client asked for the connection to end after the answer, and nothing it sent is
  // left unread: it may send nothing more (RFC 9112 §9.6), so there is nothing to linger for.
  bool clientDone_ = false;
  bool moreToServe_ = false;  // input left over when the answers filled the output
  // A new connection counts as in a request: its header deadline runs from the accept, and
  // a first byte arriving late does not restart it.
  bool wasInRequest_ = true;
  bool draining_ = false;
  size_t drained_ = 0;
  int unsentInKernel_ = -1;  // during a lingering close, bytes the kernel had yet to deliver
  std::string pending_;  // input not consumed yet: the start of an incomplete request
  std::string unsent_;   // the part of the answers the socket did not take at once
  size_t unsentOffset_ = 0;
};
