#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"
#include "stream.hpp"

class EventLoop;

struct LoopOptions {
  StreamLimits streams;
  // Room for the input a stream keeps between reads, and a full read after it.
  size_t readBufferSize = 128 * 1024;
  // How often deadlines are checked.
  Clock::duration sweepInterval = std::chrono::seconds(1);
  std::string listenerName;  // for the error when accepting fails for good: "tcp :6660"
  // What the buffers of this loop's streams may hold together (kept input, unsent bytes, and
  // what their owners add); beyond it the streams holding the most are shed. 0: no bound.
  size_t heldBudget = 0;
};

// What a loop asks of the code that runs it. Called on the loop's own thread.
class LoopOwner {
 public:
  // A connection came in on the listener: the stream that serves it. May throw
  // std::bad_alloc, which closes the socket.
  virtual Stream* makeStream(EventLoop& loop, int fd) = 0;
  // Where a new stream that is idle after its first read is served from now on: another
  // loop, or nullptr to stay.
  virtual EventLoop* placeNew(EventLoop& loop) = 0;
  // Accepting failed for want of descriptors or memory; it resumes after a back-off.
  virtual void onAcceptShortage(int error) = 0;
  // Accepting works again after a shortage.
  virtual void onAcceptRecovered() = 0;
  // An allocation failed while accepting or serving; that one connection was closed.
  virtual void onOutOfMemory() = 0;
  // The loop went over its budget (LoopOptions::heldBudget) and shed `count` streams.
  virtual void onShed(size_t count) = 0;

 protected:
  ~LoopOwner() = default;
};

// One thread's edge-triggered epoll loop and everything it owns: its copy of the listening
// socket, its streams, the buffer they read into, and the periodic sweep that enforces their
// deadlines. A stream is registered once, so a message costs a read and a write and no
// re-arming.
class EventLoop {
 public:
  EventLoop(unsigned index, LoopOptions options, LoopOwner& owner);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Whether the loop could be set up; run() must not be called otherwise.
  std::optional<Error> ready() const { return setupError_; }
  // Accepts connections from `fd`, a listening socket of its own (a dup of the shared one):
  // every loop watches the same socket with EPOLLEXCLUSIVE, so each arrival wakes one loop.
  std::optional<Error> listenOn(int fd);
  // Serves until stop(), or until a drain has ended every stream; an error when the loop
  // itself or its listener failed.
  std::optional<Error> run();

  // Both may be called from any thread.
  void stop();
  // Stops accepting, tells every stream (Stream::onDrain) and ends when none is left or at
  // `deadline`, closing what remains.
  void drain(Clock::time_point deadline);

  // How many streams this loop serves or is being passed, as other threads see it.
  size_t load() const;
  // What its streams' buffers hold, as last counted.
  size_t held() const { return held_; }
  unsigned index() const { return index_; }
  const LoopOptions& options() const { return options_; }

 private:
  friend class Stream;

  std::optional<Error> setUp();
  void dispatch(void* tag, std::uint32_t events);
  template <typename Step>
  void serve(Stream* s, Step step);
  void settle(Stream* s);
  void start(Stream* s);
  void later(Stream* s);
  void takeTurns();
  void add(Stream* s);
  void remove(Stream* s);
  void destroy(Stream* s);
  bool pass(Stream* s, EventLoop& to);
  bool reserveIncoming();
  bool closeInbox();
  void onInbox();
  void wake();
  void onWake();
  void acceptSome();
  void acceptFailed(int error);
  void pauseAccepting();
  bool resumeAccepting();
  void beginDrain();
  void sweep(Clock::time_point now);
  void account(Stream* s);
  void shed();
  void giveBack();
  int waitTimeout(Clock::time_point now) const;
  template <typename Take>
  void takeArrivals(Take take);

  unsigned index_;
  LoopOptions options_;
  LoopOwner& owner_;
  std::optional<Error> setupError_;
  std::optional<Error> failure_;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  int listenFd_ = -1;
  // Streams passed over by other loops arrive as pointers written to this pipe.
  int inboxRead_ = -1;
  int inboxWrite_ = -1;
  bool accepting_ = false;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> drainRequested_{false};
  std::atomic<Clock::rep> drainDeadline_{0};
  bool draining_ = false;
  Clock::time_point drainUntil_;
  Clock::time_point nextSweep_;
  std::chrono::milliseconds acceptBackoff_{0};
  Clock::time_point acceptRetryAt_;
  std::unique_ptr<char[]> readBuffer_;
  std::vector<Stream*> later_;
  std::vector<Stream*> turn_;
  Stream* streams_ = nullptr;
  size_t held_ = 0;      // by its streams' buffers, counted as each step ends
  size_t peakHeld_ = 0;  // the most since memory was last given back
  std::vector<Stream*> shedding_;
  alignas(64) std::atomic<size_t> load_{0};
  // Passed over and not yet taken in: counted at once, so that loops passing at the same
  // time do not all pick this one. Once the loop has ended, kInboxClosed is set and nothing
  // more may be passed to it.
  std::atomic<size_t> incoming_{0};
};
