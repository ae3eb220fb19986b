// SPDX-License-Identifier: Apache-2.0
#pragma once

// The workings of an event loop, for the loop and its streams only: this folder is on no
// include path but net's own (and a test's that adds it by name), so nothing above the
// transport can include it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "epoll_poller.hpp"
#include "event_loop.hpp"
#include "stream_steps.hpp"

class LoopCore {
 public:
  LoopCore(EventLoop& self, unsigned index, LoopOptions options, LoopOwner& owner);
  ~LoopCore();
  LoopCore(const LoopCore&) = delete;
  LoopCore& operator=(const LoopCore&) = delete;

  Result<void> ready() const {
    if (setupError_) return *setupError_;
    return {};
  }
  Result<void> listenOn(int fd);
  Result<void> run();
  void stop();
  void drain(Clock::time_point deadline);
  size_t load() const;
  unsigned index() const { return index_; }
  const LoopOptions& options() const { return options_; }
  void setMemoryBudget(size_t budget) {
    options_.memoryBudget = budget;
    limit_ = budget == 0 ? SIZE_MAX : budget;
  }
  EventLoop& self() const { return self_; }

  // What streams ask of their loop.
  char* readBuffer() const { return readBuffer_.get(); }
  Clock::time_point now() const { return now_; }
  // Gives the stream another turn once the others have had theirs.
  void later(Stream* s);
  // Whether the stream may read now: not while the loop is at its budget, as counted at the
  // end of every stream's last step, when it is given another turn instead, once shedding has
  // made room. Within one step a stream adds at most readsPerTurn reads and their answers.
  bool mayRead(Stream* s) {
    if (!overBudget()) return true;
    waitForRoom(s);
    return false;
  }
  // What the loop's budget has left; without a budget, more than any answer needs.
  size_t roomLeft() const { return held_ < limit_ ? limit_ - held_ : 0; }

 private:
  using Steps = Stream::Steps;
  static Steps::Record& record(Stream& s) { return Steps::record(s); }
  static const Steps::Record& record(const Stream& s) { return Steps::record(s); }

  Result<void> setUp();
  void onEvent(void* tag, std::uint32_t events);
  template <typename Step>
  void runStep(Stream* s, Step step);
  void settle(Stream* s);
  void start(Stream* s);
  void takeTurns();
  void add(Stream* s);
  void remove(Stream* s);
  void destroy(Stream* s);
  bool pass(Stream* s, LoopCore& to);
  bool reserveIncoming();
  bool closeInbox();
  void onInbox();
  void wake();
  void onWake();
  void acceptSome();
  void acceptFailed(int error);
  void pauseAccepting();
  bool resumeAccepting();
  bool mayResumeAccepting() const;
  void evictIdle();
  void beginDrain();
  void sweep(Clock::time_point now);
  void account(Stream* s);
  void waitForRoom(Stream* s);
  bool overBudget() const { return held_ >= limit_; }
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
  EpollPoller poller_;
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
  Clock::time_point now_;  // read once after each wait (EventLoop::now)
  Clock::time_point nextSweep_;
  std::chrono::milliseconds acceptBackoff_{0};
  bool budgetFull_ = false;     // accepting stopped because the budget is full
  bool evictionDue_ = false;    // out of descriptors: idle streams are to make room
  bool evictionTried_ = false;  // and none could: the next shortage backs off
  size_t residentAfterTrim_ = 0;
  Clock::time_point trimmedAt_;
  Clock::time_point acceptRetryAt_;
  std::unique_ptr<char[]> readBuffer_;
  std::vector<Stream*> later_;
  std::vector<Stream*> turn_;
  Stream* streams_ = nullptr;
  size_t held_ = 0;  // by its streams' buffers and records, counted as each step ends
  // The budget, or SIZE_MAX for none, so that asking whether the loop is over it is one
  // compare.
  size_t limit_ = SIZE_MAX;
  size_t peakHeld_ = 0;  // the most since the last sweep
  size_t peakSeen_ = 0;  // by loop 0: the most the process held since memory was last given back
  std::vector<Stream*> shedding_;
  alignas(64) std::atomic<size_t> load_{0};
  // Passed over and not yet taken in: counted at once, so that loops passing at the same
  // time do not all pick this one. Once the loop has ended, kInboxClosed is set and nothing
  // more may be passed to it.
  std::atomic<size_t> incoming_{0};
  EventLoop& self_;
};
