// SPDX-License-Identifier: Apache-2.0
#include "stream.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "loop_core.hpp"
#include "system_calls.hpp"

namespace {

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// The least room a read into kept input is given.
constexpr size_t kMinimumRead = 4096;

}  // namespace

Stream::Stream(int fd) : fd_(fd) {}

EventLoop& Stream::loop() const { return core_->self(); }

Clock::time_point Stream::now() const { return core_->now(); }

Stream::~Stream() { ::close(fd_); }

Stream::Held& Stream::held() {
  if (!held_) held_ = std::make_unique<Held>();
  return *held_;
}

void Stream::dropKept() {
  if (!held_) return;
  if (held_->unsent.empty()) return held_.reset();
  held_->kept.reset();
  held_->keptSize = held_->keptCapacity = 0;
}

bool Stream::roomToKeep() {
  Held& h = held();
  // The derived class keeps less than a read buffer by contract.
  const size_t limit = core_->options().readBufferSize;
  if (h.keptSize >= limit) return false;
  if (h.keptCapacity - h.keptSize >= kMinimumRead) return true;
  reallocateKept(std::min(limit, std::max(h.keptSize + h.keptSize / 2, h.keptSize + kMinimumRead)),
                 h.kept.get(), h.keptSize);
  return true;
}

void Stream::keep(const char* data, size_t size) {
  Held& h = held();
  // Only input from the loop's buffer can be larger than what is kept now.
  if (h.keptCapacity < size)
    reallocateKept(std::max(size + size / 2, kMinimumRead), data, size);
  else
    std::memmove(h.kept.get(), data, size);
  h.keptSize = size;
}

void Stream::reallocateKept(size_t capacity, const char* data, size_t size) {
  std::unique_ptr<char[]> grown(new char[capacity]);
  if (size > 0) std::memcpy(grown.get(), data, size);
  // `data` may be the old room, which goes only now.
  held_->kept = std::move(grown);
  held_->keptCapacity = capacity;
}

void Stream::onEvents(std::uint32_t events) {
  if (EpollPoller::mayRead(events)) readable_ = true;
  // The peer's FIN is reported with the input before it, and no further edge follows: once
  // that input is read, the end has been seen, without waiting for a read that returns 0.
  if (EpollPoller::peerEnded(events)) peerClosed_ = true;
  if (EpollPoller::mayWrite(events)) writable_ = true;
  advance();
}

void Stream::advance() {
  const int readsPerTurn = core_->options().streams.readsPerTurn;
  for (int reads = 0;;) {
    switch (state_) {
      case State::Reading:
        if (reoffer_ || readable_) {
          if (reads++ == readsPerTurn) return core_->later(this);
          // Over its budget, the loop takes in nothing new from anyone until it has shed.
          if (!core_->mayRead(this)) return;
          readAndOffer();
        } else if (peerClosed_ && !peerCloseTold_) {
          peerCloseTold_ = true;
          onPeerClosed();
        } else {
          return;
        }
        break;
      case State::Writing:
        if (!writable_) return;
        writeRest();
        break;
      case State::Lingering:
        if (readable_) {
          if (reads++ == readsPerTurn) return core_->later(this);
          discardInput();
        } else if (peerClosed_) {
          close();  // Everything the peer sent has been read: closing resets nothing.
        } else {
          return;
        }
        break;
      case State::Closed:
        return;
    }
  }
}

void Stream::readAndOffer() {
  // One function from the read to the offer: it runs for every message.
  char* data;
  size_t size;
  if (reoffer_) {
    reoffer_ = false;
    data = held_->kept.get();
    size = held_->keptSize;
  } else {
    // With nothing kept, into the loop's buffer; else behind what is kept.
    bool fresh = !held_ || held_->keptSize == 0;
    if (!fresh && !roomToKeep()) return close();
    data = fresh ? core_->readBuffer() : held_->kept.get();
    size = fresh ? 0 : held_->keptSize;
    size_t room = fresh ? core_->options().readBufferSize : held_->keptCapacity - size;
    ssize_t n = receiveSome(fd_, data + size, room);
    if (n < 0) return socketError(readable_);
    if (n == 0) {
      readable_ = false;
      peerClosed_ = true;
      return;
    }
    // A short read took all the kernel had; more input will be reported.
    if (static_cast<size_t>(n) < room) readable_ = false;
    size += static_cast<size_t>(n);
  }
  const bool inKept = held_ && data == held_->kept.get();
  if (inKept) held_->keptSize = size;  // what was just read in behind it
  roomLeft_ = core_->roomLeft();
  size_t used = onInput(data, size);
  if (used > size) used = size;
  size_t left = size - used;
  bool reading =
      state_ == State::Reading || (state_ == State::Writing && after_ == After::KeepOpen);
  if (left == 0 || !reading) {
    // An idle stream holds no buffer; most hold none already, and skip the call.
    if (held_) dropKept();
    reoffer_ = false;
    return;
  }
  // `data` is the loop's buffer, or the kept input itself, moved down in place.
  if (!inKept || used > 0) keep(data + used, left);
  reoffer_ = used > 0;
}

void Stream::send(std::string_view bytes, After after) {
  if (state_ == State::Closed || state_ == State::Lingering) return;
  after_ = after;
  if (state_ == State::Writing) return void(held_->unsent.append(bytes));
  if (!bytes.empty()) {
    // Nagle's algorithm would hold a later answer until the peer acknowledges the one before.
    // A stream's only answer, sent whole before it ends, never meets it, and skips the call.
    if (!noDelay_ && after == After::KeepOpen && !setNoDelay()) return close();
    ssize_t n = sendSome(fd_, bytes.data(), bytes.size());
    bool interrupted = n < 0 && errno == EINTR;
    if (n < 0) {
      if (!wouldBlock(errno) && !interrupted) return close();
      n = 0;
    }
    if (static_cast<size_t>(n) < bytes.size()) {
      // The peer is not reading fast enough: keep the rest and offer no input until it is out.
      if (!noDelay_ && !setNoDelay()) return close();
      Held& h = held();
      h.unsent.assign(bytes.data() + n, bytes.size() - static_cast<size_t>(n));
      h.unsentOffset = 0;
      state_ = State::Writing;
      writable_ = interrupted;
      startOwnClock(Timer::Write);
      return;
    }
  }
  // Most answers leave the stream open and waited for nothing: nothing follows.
  if (after != After::KeepOpen) afterSent(false);
}

void Stream::writeRest() {
  Held& h = *held_;
  ssize_t n = sendSome(fd_, h.unsent.data() + h.unsentOffset, h.unsent.size() - h.unsentOffset);
  if (n < 0) return socketError(writable_);
  h.unsentOffset += static_cast<size_t>(n);
  startOwnClock(Timer::Write);
  // A short write filled the socket's buffer; room will be reported.
  if (h.unsentOffset < h.unsent.size()) return void(writable_ = false);
  if (h.keptSize == 0)
    held_.reset();
  else
    h.unsent = std::string();
  state_ = State::Reading;
  afterSent(true);
}

void Stream::afterSent(bool waited) {
  switch (after_) {
    case After::KeepOpen:
      return waited ? onSent() : void();
    // Input that arrived while the bytes went out still needs the lingering close.
    case After::Close:
      return readable_ ? linger() : close();
    case After::Linger:
      return linger();
  }
}

void Stream::linger() {
  dropKept();
  reoffer_ = false;
  // The peer's end came and everything before it was read: nothing is left to reset.
  if (peerClosed_ && !readable_) return close();
  if (::shutdown(fd_, SHUT_WR) != 0) return close();
  state_ = State::Lingering;
  startOwnClock(Timer::Linger);
}

void Stream::discardInput() {
  char* buffer = core_->readBuffer();
  const size_t capacity = core_->options().readBufferSize;
  ssize_t n = receiveSome(fd_, buffer, capacity);
  if (n < 0) return socketError(readable_);
  if (n == 0) return close();
  discarded_ += static_cast<std::uint64_t>(n);
  if (discarded_ > core_->options().streams.lingerBytes) return close();
  if (static_cast<size_t>(n) < capacity) readable_ = false;
}

void Stream::close() {
  state_ = State::Closed;
  held_.reset();
  reoffer_ = false;
}

void Stream::abandon() {
  int unsent = 0;
  bool waiting = (held_ && held_->unsentOffset < held_->unsent.size()) ||
                 ::ioctl(fd_, SIOCOUTQ, &unsent) != 0 || unsent > 0;
  if (waiting) {
    struct ::linger reset {
      1, 0
    };
    // Should this fail, the close is an ordinary one: nothing better is left to do.
    (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  close();
}

bool Stream::setNoDelay() {
  int on = 1;
  noDelay_ = ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
  return noDelay_;
}

void Stream::socketError(bool& ready) {
  if (wouldBlock(errno))
    ready = false;
  else if (errno != EINTR)
    close();  // Reset, or worse: nothing more can be done with it.
}

bool Stream::expired(Clock::time_point now) {
  switch (state_) {
    case State::Reading:
      return now >= readDeadline_;
    case State::Writing:
      return now >= ownDeadline_;
    case State::Lingering: {
      if (now < ownDeadline_) return false;
      // Closing a socket whose bytes still sit in the kernel may turn into a reset that
      // loses them: linger on while the peer keeps taking them.
      int unsent = 0;
      if (::ioctl(fd_, SIOCOUTQ, &unsent) != 0 || unsent == 0 || unsent == unsentInKernel_)
        return true;
      unsentInKernel_ = unsent;
      startOwnClock(Timer::Linger);
      return false;
    }
    case State::Closed:
      return false;
  }
  return false;
}

size_t Stream::heldNow() const {
  if (!held_) return ownerHeld_;
  return sizeof(Held) + held_->keptCapacity + held_->unsent.capacity() + ownerHeld_;
}

void Stream::shed() {
  if (state_ == State::Reading) return onShed();
  abandon();
}

void Stream::startOwnClock(Timer timer) {
  const StreamLimits& limits = core_->options().streams;
  ownDeadline_ =
      core_->now() + (timer == Timer::Write ? limits.writeTimeout : limits.lingerTimeout);
}

void Stream::expire() {
  // The owner's clock is the owner's business; the write and linger clocks end the stream.
  if (state_ == State::Reading)
    onDeadline(readTimer_);
  else
    abandon();
}
