// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

using Clock = std::chrono::steady_clock;

class EventLoop;
class LoopCore;

// A stream's clocks, each set by its name and reported by it when it runs out. While the
// stream reads, its owner runs one of the first three at a time: the pause between messages,
// a message's head, and its body. The stream runs the last two itself: while a send waits for
// room, and while a close lingers (StreamLimits).
enum class Timer : std::uint8_t { Idle, Header, Body, Write, Linger };

struct StreamLimits {
  // The write clock: a send that makes no progress for this long is abandoned.
  std::chrono::milliseconds writeTimeout{30'000};
  // The linger clock: after the last bytes of a stream that ends with a lingering close, the
  // peer's input is read and dropped for this long, so that closing cannot reset the
  // connection before the peer has read what was sent; the clock starts again while the
  // peer still takes bytes the kernel holds.
  std::chrono::milliseconds lingerTimeout{2'000};
  // And for no more than this many bytes of it: a peer that keeps sending is cut off. A proxy
  // in front writes a whole request body before it reads the answer, so the limit is far above
  // any body it is likely to pass; below it, the close would reset the answer away.
  std::uint64_t lingerBytes = 64 << 20;
  // Reads one stream may make before the others on its loop get their turn, so a peer that
  // never stops sending cannot hold the thread.
  int readsPerTurn = 4;
};

// One connected socket on one event loop. The loop passes on what the kernel reports, and the
// stream keeps what edge-triggering needs remembered: whether input may be waiting (a short
// read drained the socket), whether there is room to write, whether the peer's end of input
// has been seen. What the bytes mean is the business of the class derived from it, which
// hears of input, of the peer's end, of its deadline and of a stopping loop through the hooks
// below, and answers through send() and finish().
//
// A stream belongs to one loop and is touched only from that loop's thread. The loop owns it
// and deletes it once it is closed.
class Stream {
 public:
  // What the socket is doing; the protocol's phases are its owner's.
  enum class State {
    Reading,    // input is offered as it arrives
    Writing,    // bytes the socket did not take wait for room; input waits for them
    Lingering,  // half-closed; the peer's input is read and dropped until it closes
    Closed,
  };
  enum class After {
    KeepOpen,
    // Close once everything is sent: the peer will send nothing more. Should input be
    // waiting anyway, the close lingers, since closing a socket with unread input resets it.
    Close,
    Linger,  // half-close once everything is sent, then linger (see StreamLimits)
  };

  explicit Stream(int fd);
  virtual ~Stream();  // closes the socket
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Sends `bytes` now as far as the socket takes them; the rest is kept and sent as room
  // appears, and no input is offered until it is out. Then does what `after` says.
  void send(std::string_view bytes, After after = After::KeepOpen);
  // Ends the stream once what was sent is out, as `after` says.
  void finish(After after) { send({}, after); }
  // Closes at once, dropping whatever is unsent.
  void close();
  // Closes at once because the peer ran out of time. Should bytes still wait to reach it,
  // the close is a reset: a closed socket's unsent bytes would otherwise stay with the kernel
  // for minutes, however long the peer takes.
  void abandon();

  // Runs the owner's clock `timer` (Idle, Header or Body) until `when`, in place of the one
  // that ran: onDeadline(timer) is called if it runs out while the stream reads. Writing and
  // lingering keep clocks of their own (StreamLimits).
  void setDeadline(Timer timer, Clock::time_point when) {
    readTimer_ = timer;
    readDeadline_ = when;
  }
  // The owner's clock that runs now.
  Timer readTimer() const { return readTimer_; }

  State state() const { return state_; }
  // Nothing is kept in either direction: the stream may move to another loop.
  bool idle() const { return state_ == State::Reading && !held_ && !reoffer_ && !peerClosed_; }
  int fd() const { return fd_; }
  EventLoop& loop() const;
  // When its loop's current batch of events began (EventLoop::now): what its clocks start from.
  Clock::time_point now() const;

 protected:
  // `data` holds the input kept from the last call followed by what has just arrived; it may
  // be rewritten in place. Returns how much was used; the rest is kept and offered again
  // ahead of the next input, at once when this call used some but not all of it.
  virtual size_t onInput(char* data, size_t size) = 0;
  // The peer has ended its input, and every byte before its end was offered. Whatever was
  // kept unused will never be completed.
  virtual void onPeerClosed() = 0;
  // The clock `timer`, set with setDeadline(), has run out while reading.
  virtual void onDeadline(Timer timer) = 0;
  // The loop is stopping gracefully.
  virtual void onDrain() = 0;
  // What had to wait for room has all gone to the kernel, and the stream stays open.
  virtual void onSent() {}
  // The stream has just been moved to loop() from another loop.
  virtual void onMoved() {}
  // Whether the derived class is between messages too, so that the stream may move to
  // another loop now (it is asked only when the stream itself is idle).
  virtual bool betweenMessages() const { return true; }
  // The loop holds more than its budget allows, and this stream, reading, holds among the
  // most: refuse what the peer has begun and end, or end at once.
  virtual void onShed() { close(); }
  // What the derived class holds for this stream besides the stream's own buffers, so that
  // it counts toward the loop's budget from the end of this step on.
  void holdAlso(size_t bytes) { ownerHeld_ = bytes; }
  // During onInput(): what its loop's budget had left when the input was read (without a
  // budget, more than any answer needs). What the answers to this input add should stay
  // within it.
  size_t roomLeft() const { return roomLeft_; }
  // The stream is between messages and has been since `when`, so that it may be closed to make
  // room for a new one when descriptors or memory run out, the longest idle first; or it is
  // not (it is busy, or has sent nothing yet).
  void setIdleSince(Clock::time_point when) { idleSince_ = when; }
  void clearIdleSince() { idleSince_ = Clock::time_point::max(); }

 private:
  // How the loop drives the stream, and its own record of it: the loop's business alone,
  // defined in net's internal folder (stream_steps.hpp), which nothing above net can include.
  // The loop reaches the stream through these steps only.
  struct Steps;
  struct Held;
  friend class LoopCore;

  LoopCore* core_ = nullptr;
  int fd_;
  State state_ = State::Reading;
  After after_ = After::KeepOpen;
  // What the kernel last said: input may be waiting, and there is room to write.
  bool readable_ = true;
  bool writable_ = true;
  bool peerClosed_ = false;  // a FIN or hang-up was reported or read
  bool peerCloseTold_ = false;
  bool reoffer_ = false;  // the last offer used some input and left the rest
  bool noDelay_ = false;
  Timer readTimer_ = Timer::Idle;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  size_t roomLeft_ = 0;
  size_t ownerHeld_ = 0;
  Clock::time_point idleSince_ = Clock::time_point::max();
  // The stream's own clock, Write or Linger: the one its state needs.
  Clock::time_point ownDeadline_;
  int unsentInKernel_ = -1;  // while lingering: bytes the kernel had yet to deliver
  std::uint64_t discarded_ = 0;
  // Bytes held between events (kept input, unsent bytes), allocated only while there are
  // some: most connections spend their life idle, and an idle one holds none.
  std::unique_ptr<Held> held_;
  // The loop's record of the stream (Steps::Record: its place in the loop's list, whether it
  // is registered or queued, what it was counted for). Only its room is here, so that the
  // loop reaches it without an indirection.
  alignas(void*) unsigned char loopRecord_[4 * sizeof(void*)];
};
