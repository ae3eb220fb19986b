// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "peer_address.hpp"
#include "result.hpp"
#include "stream.hpp"

class EventLoop;
class LoopCore;

// What one loop holds open of its own: its epoll, its eventfd, the two ends of its inbox pipe
// and its copy of the listening socket.
inline constexpr unsigned kDescriptorsPerLoop = 5;

// What the loops of one process hold, a slot each, so that one of them can judge the whole
// process's footprint without a lock: each loop writes its own slot and reads the others'.
class HeldGauge {
 public:
  explicit HeldGauge(unsigned loops) : slots_(std::make_unique<Slot[]>(loops)), count_(loops) {}
  // What the loop holds now, and the most it held since it last said.
  void set(unsigned loop, size_t held, size_t peak) {
    if (loop >= count_) return;
    slots_[loop].held.store(held, std::memory_order_relaxed);
    slots_[loop].peak.store(peak, std::memory_order_relaxed);
  }
  size_t total() const { return sum(&Slot::held); }
  // The sum of the loops' recent peaks: what the process may have held since they last said.
  size_t peaks() const { return sum(&Slot::peak); }
  unsigned loops() const { return count_; }

 private:
  // A cache line each, so that a loop's writes do not slow the others' reads of their own.
  struct alignas(64) Slot {
    std::atomic<size_t> held{0};
    std::atomic<size_t> peak{0};
  };
  size_t sum(std::atomic<size_t> Slot::*field) const {
    size_t n = 0;
    for (unsigned i = 0; i < count_; ++i) n += (slots_[i].*field).load(std::memory_order_relaxed);
    return n;
  }
  std::unique_ptr<Slot[]> slots_;
  unsigned count_;
};

struct LoopOptions {
  StreamLimits streams;
  // Room for the input a stream keeps between reads, and a full read after it.
  size_t readBufferSize = 128 * 1024;
  // How often deadlines are checked.
  Clock::duration sweepInterval = std::chrono::seconds(1);
  std::string listenerName;  // for the error when accepting fails for good: "tcp :6660"
  // What the buffers of this loop's streams may hold together (kept input, unsent bytes, and
  // what their owners add, and costPerStream for each); beyond it the loop reads nothing new and
  // accepts no one until it has shed the streams holding the most. 0: no bound.
  size_t memoryBudget = 0;
  // What every stream costs whatever its buffers hold: its owner's record, and the kernel's
  // memory for its socket, which a memory limit charges to the process as well.
  size_t costPerStream = 0;
  // Shared by every loop of the process, which gives memory back to the system once the
  // process holds far less than the allocator kept for it; nullptr: this loop judges alone.
  HeldGauge* gauge = nullptr;
};

// What a loop asks of the code that runs it. Called on the loop's own thread.
class LoopOwner {
 public:
  // A connection came in on the listener from `peer`: the stream that serves it. May throw
  // std::bad_alloc, which closes the socket.
  virtual Stream* makeStream(EventLoop& loop, int fd, const PeerAddress& peer) = 0;
  // Where a new stream that is idle after its first read is served from now on: another
  // loop, or nullptr to stay.
  virtual EventLoop* placeNew(EventLoop& loop) = 0;
  // Accepting failed for want of descriptors or memory; it resumes after a back-off.
  virtual void onAcceptShortage(int error) = 0;
  // Accepting works again after a shortage.
  virtual void onAcceptRecovered() = 0;
  // An allocation failed while accepting or serving; that one connection was closed.
  virtual void onOutOfMemory() = 0;
  // The loop went over its budget (LoopOptions::memoryBudget) and shed `count` streams.
  virtual void onShed(size_t count) = 0;
  // The loop stopped accepting because its budget is full (`full`), or accepts again.
  virtual void onBudgetFull(bool full) = 0;
  // Out of descriptors, the loop closed `count` idle streams to make room for new ones.
  virtual void onIdleEvicted(size_t count) = 0;

 protected:
  ~LoopOwner() = default;
};

// One thread's edge-triggered epoll loop and everything it owns: its copy of the listening
// socket, its streams, the buffer they read into, and the periodic sweep that enforces their
// deadlines. A stream is registered once, so a message costs a read and a write and no
// re-arming. Its workings are LoopCore's (internal/loop_core.hpp, with the epoll backend beside
// it in internal/epoll_poller.hpp), which only the loop and its streams see.
class EventLoop {
 public:
  EventLoop(unsigned index, LoopOptions options, LoopOwner& owner);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Whether the loop could be set up; run() must not be called otherwise.
  Result<void> ready() const;
  // Accepts connections from `fd`, a listening socket of its own (a dup of the shared one):
  // every loop watches the same socket with EPOLLEXCLUSIVE, so each arrival wakes one loop.
  Result<void> listenOn(int fd);
  // Before run(): what this loop's streams may hold together from now on.
  void setMemoryBudget(size_t budget);
  // Serves until stop(), or until a drain has ended every stream; an error when the loop
  // itself or its listener failed.
  Result<void> run();

  // Both may be called from any thread.
  void stop();
  // Stops accepting, tells every stream (Stream::onDrain) and ends when none is left or at
  // `deadline`, closing what remains.
  void drain(Clock::time_point deadline);

  // When the batch of events the loop is serving began: the clock is read once a batch, and
  // every clock its streams start in that batch starts from it. For the loop's own thread.
  Clock::time_point now() const;

  // How many streams this loop serves or is being passed, as other threads see it.
  size_t load() const;
  unsigned index() const;
  const LoopOptions& options() const;

 private:
  friend class LoopCore;
  std::unique_ptr<LoopCore> core_;
};
