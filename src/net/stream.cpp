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
#include "stream_steps.hpp"
#include "system_calls.hpp"

namespace {

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// The least room a read into kept input is given.
constexpr size_t kMinimumRead = 4096;

}  // namespace

Stream::Stream(int fd) : fd_(fd) { new (loopRecord_) Steps::Record; }

EventLoop& Stream::loop() const { return core_->self(); }

Clock::time_point Stream::now() const { return core_->now(); }

Stream::~Stream() { ::close(fd_); }

Stream::Held& Stream::Steps::held(Stream& s) {
  if (!s.held_) s.held_ = std::make_unique<Held>();
  return *s.held_;
}

void Stream::Steps::dropKept(Stream& s) {
  if (!s.held_) return;
  if (s.held_->unsent.empty()) return s.held_.reset();
  s.held_->kept.reset();
  s.held_->keptSize = s.held_->keptCapacity = 0;
}

bool Stream::Steps::roomToKeep(Stream& s) {
  Held& h = held(s);
  // The derived class keeps less than a read buffer by contract.
  const size_t limit = s.core_->options().readBufferSize;
  if (h.keptSize >= limit) return false;
  if (h.keptCapacity - h.keptSize >= kMinimumRead) return true;
  reallocateKept(s,
                 std::min(limit, std::max(h.keptSize + h.keptSize / 2, h.keptSize + kMinimumRead)),
                 h.kept.get(), h.keptSize);
  return true;
}

void Stream::Steps::keep(Stream& s, const char* data, size_t size) {
  Held& h = held(s);
  // Only input from the loop's buffer can be larger than what is kept now.
  if (h.keptCapacity < size)
    reallocateKept(s, std::max(size + size / 2, kMinimumRead), data, size);
  else
    std::memmove(h.kept.get(), data, size);
  h.keptSize = size;
}

void Stream::Steps::reallocateKept(Stream& s, size_t capacity, const char* data, size_t size) {
  std::unique_ptr<char[]> grown(new char[capacity]);
  if (size > 0) std::memcpy(grown.get(), data, size);
  // `data` may be the old room, which goes only now.
  s.held_->kept = std::move(grown);
  s.held_->keptCapacity = capacity;
}

void Stream::Steps::onEvents(Stream& s, std::uint32_t events) {
  if (EpollPoller::mayRead(events)) s.readable_ = true;
  // The peer's FIN is reported with the input before it, and no further edge follows: once
  // that input is read, the end has been seen, without waiting for a read that returns 0.
  if (EpollPoller::peerEnded(events)) s.peerClosed_ = true;
  if (EpollPoller::mayWrite(events)) s.writable_ = true;
  advance(s);
}

void Stream::Steps::advance(Stream& s) {
  LoopCore& core = *s.core_;
  const int readsPerTurn = core.options().streams.readsPerTurn;
  for (int reads = 0;;) {
    // Reading first: a stream spends nearly every step there.
    if (s.state_ == State::Reading) {
      if (s.reoffer_ || s.readable_) {
        if (reads++ == readsPerTurn) return core.later(&s);
        // Over its budget, the loop takes in nothing new from anyone until it has shed.
        if (!core.mayRead(&s)) return;
        readAndOffer(s);
      } else if (s.peerClosed_ && !s.peerCloseTold_) {
        s.peerCloseTold_ = true;
        s.onPeerClosed();
      } else {
        return;
      }
    } else if (s.state_ == State::Writing) {
      if (!s.writable_) return;
      writeRest(s);
    } else if (s.state_ == State::Lingering) {
      if (s.readable_) {
        if (reads++ == readsPerTurn) return core.later(&s);
        discardInput(s);
      } else if (s.peerClosed_) {
        s.close();  // Everything the peer sent has been read: closing resets nothing.
      } else {
        return;
      }
    } else {
      return;
    }
  }
}

inline void Stream::Steps::readAndOffer(Stream& s) {
  // One function from the read to the offer: it runs for every message.
  char* data;
  size_t size;
  bool inKept = true;
  if (s.reoffer_) {
    s.reoffer_ = false;
    data = s.held_->kept.get();
    size = s.held_->keptSize;
  } else {
    // With nothing kept, into the loop's buffer; else behind what is kept.
    inKept = s.held_ && s.held_->keptSize != 0;
    if (inKept && !roomToKeep(s)) return s.close();
    data = inKept ? s.held_->kept.get() : s.core_->readBuffer();
    size = inKept ? s.held_->keptSize : 0;
    size_t room = inKept ? s.held_->keptCapacity - size : s.core_->options().readBufferSize;
    ssize_t n = receiveSome(s.fd_, data + size, room);
    if (n < 0) return socketError(s, s.readable_);
    if (n == 0) {
      s.readable_ = false;
      s.peerClosed_ = true;
      return;
    }
    // A short read took all the kernel had; more input will be reported.
    if (static_cast<size_t>(n) < room) s.readable_ = false;
    size += static_cast<size_t>(n);
    if (inKept) s.held_->keptSize = size;  // what was just read in behind it
  }
  s.roomLeft_ = s.core_->roomLeft();
  size_t used = s.onInput(data, size);
  if (used > size) used = size;
  size_t left = size - used;
  bool reading =
      s.state_ == State::Reading || (s.state_ == State::Writing && s.after_ == After::KeepOpen);
  // Nothing left, or nobody to offer it to: an idle stream holds no buffer, and most hold
  // none already, and skip the call. No offer is due again (reoffer_ is false since the
  // start of the call, as onInput() cannot set it).
  if (left == 0 || !reading) {
    if (s.held_) dropKept(s);
    return;
  }
  // `data` is the loop's buffer, or the kept input itself, moved down in place.
  if (!inKept || used > 0) keep(s, data + used, left);
  s.reoffer_ = used > 0;
}

void Stream::send(std::string_view bytes, After after) {
  if (state_ == State::Closed || state_ == State::Lingering) return;
  after_ = after;
  if (state_ == State::Writing) return void(held_->unsent.append(bytes));
  if (!bytes.empty()) {
    // Nagle's algorithm would hold a later answer until the peer acknowledges the one before.
    // A stream's only answer, sent whole before it ends, never meets it, and skips the call.
    if (!noDelay_ && after == After::KeepOpen && !Steps::setNoDelay(*this)) return close();
    ssize_t n = sendSome(fd_, bytes.data(), bytes.size());
    bool interrupted = n < 0 && errno == EINTR;
    if (n < 0) {
      if (!wouldBlock(errno) && !interrupted) return close();
      n = 0;
    }
    if (static_cast<size_t>(n) < bytes.size()) {
      // The peer is not reading fast enough: keep the rest and offer no input until it is out.
      if (!noDelay_ && !Steps::setNoDelay(*this)) return close();
      Held& h = Steps::held(*this);
      h.unsent.assign(bytes.data() + n, bytes.size() - static_cast<size_t>(n));
      h.unsentOffset = 0;
      state_ = State::Writing;
      writable_ = interrupted;
      Steps::startOwnClock(*this, Timer::Write);
      return;
    }
  }
  // Most answers leave the stream open and waited for nothing: nothing follows.
  if (after != After::KeepOpen) Steps::afterSent(*this, false);
}

void Stream::Steps::writeRest(Stream& s) {
  Held& h = *s.held_;
  ssize_t n = sendSome(s.fd_, h.unsent.data() + h.unsentOffset, h.unsent.size() - h.unsentOffset);
  if (n < 0) return socketError(s, s.writable_);
  h.unsentOffset += static_cast<size_t>(n);
  startOwnClock(s, Timer::Write);
  // A short write filled the socket's buffer; room will be reported.
  if (h.unsentOffset < h.unsent.size()) return void(s.writable_ = false);
  if (h.keptSize == 0)
    s.held_.reset();
  else
    h.unsent = std::string();
  s.state_ = State::Reading;
  afterSent(s, true);
}

void Stream::Steps::afterSent(Stream& s, bool waited) {
  switch (s.after_) {
    case After::KeepOpen:
      return waited ? s.onSent() : void();
    // Input that arrived while the bytes went out still needs the lingering close.
    case After::Close:
      return s.readable_ ? linger(s) : s.close();
    case After::Linger:
      return linger(s);
  }
}

void Stream::Steps::linger(Stream& s) {
  dropKept(s);
  s.reoffer_ = false;
  // The peer's end came and everything before it was read: nothing is left to reset.
  if (s.peerClosed_ && !s.readable_) return s.close();
  if (::shutdown(s.fd_, SHUT_WR) != 0) return s.close();
  s.state_ = State::Lingering;
  startOwnClock(s, Timer::Linger);
}

void Stream::Steps::discardInput(Stream& s) {
  char* buffer = s.core_->readBuffer();
  const size_t capacity = s.core_->options().readBufferSize;
  ssize_t n = receiveSome(s.fd_, buffer, capacity);
  if (n < 0) return socketError(s, s.readable_);
  if (n == 0) return s.close();
  s.discarded_ += static_cast<std::uint64_t>(n);
  if (s.discarded_ > s.core_->options().streams.lingerBytes) return s.close();
  if (static_cast<size_t>(n) < capacity) s.readable_ = false;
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

bool Stream::Steps::setNoDelay(Stream& s) {
  int on = 1;
  s.noDelay_ = ::setsockopt(s.fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
  return s.noDelay_;
}

void Stream::Steps::socketError(Stream& s, bool& ready) {
  if (wouldBlock(errno))
    ready = false;
  else if (errno != EINTR)
    s.close();  // Reset, or worse: nothing more can be done with it.
}

bool Stream::Steps::expired(Stream& s, Clock::time_point now) {
  switch (s.state_) {
    case State::Reading:
      return now >= s.readDeadline_;
    case State::Writing:
      return now >= s.ownDeadline_;
    case State::Lingering: {
      if (now < s.ownDeadline_) return false;
      // Closing a socket whose bytes still sit in the kernel may turn into a reset that
      // loses them: linger on while the peer keeps taking them.
      int unsent = 0;
      if (::ioctl(s.fd_, SIOCOUTQ, &unsent) != 0 || unsent == 0 || unsent == s.unsentInKernel_)
        return true;
      s.unsentInKernel_ = unsent;
      startOwnClock(s, Timer::Linger);
      return false;
    }
    case State::Closed:
      return false;
  }
  return false;
}

void Stream::Steps::shed(Stream& s) {
  if (s.state_ == State::Reading) return s.onShed();
  s.abandon();
}

void Stream::Steps::startOwnClock(Stream& s, Timer timer) {
  const StreamLimits& limits = s.core_->options().streams;
  s.ownDeadline_ =
      s.core_->now() + (timer == Timer::Write ? limits.writeTimeout : limits.lingerTimeout);
}

void Stream::Steps::expire(Stream& s) {
  // The owner's clock is the owner's business; the write and linger clocks end the stream.
  if (s.state_ == State::Reading)
    s.onDeadline(s.readTimer_);
  else
    s.abandon();
}
