#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http_connection.hpp"
#include "result.hpp"
#include "server.hpp"

using Clock = std::chrono::steady_clock;

class Session;
class Worker;

// What the threads of one server share: read-only settings, and the few flags that let one
// thread's failure or one burst of accept errors be reported once.
struct ServerShared {
  const Handler* handler = nullptr;
  ServerOptions options;
  std::atomic<bool> acceptTroubleLogged{false};
  std::atomic<Clock::rep> acceptTroubleLoggedAt{0};
  std::function<void(Error)> fail;
  std::vector<Worker*> workers;  // every loop, set before any of them runs
};

// One thread's event loop and everything it owns: its epoll instance, its copy of the
// listening descriptor, its connections, the buffers they borrow while they are busy, and
// the periodic sweep that enforces their deadlines. Connections are watched edge-triggered
// and registered once, so a request costs a read and a write and no re-arming.
class Worker {
 public:
  Worker(ServerShared& shared, int listenFd);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Whether the loop could be set up; run() must not be called otherwise.
  std::optional<Error> ready() const { return setupError_; }
  void run();

  // Both may be called from any thread.
  void stop();
  // Stops accepting, closes idle connections and lets the others finish their current
  // request until `deadline`; the loop ends when no connection is left.
  void requestDrain(Clock::time_point deadline);

  const ServerShared& shared() const { return shared_; }
  char* readBuffer() { return readBuffer_.get(); }
  size_t readBufferSize() const { return readBufferSize_; }
  std::string& output() { return output_; }

  // Watches a connection's socket for input (and, with `writes`, for room to write);
  // `again` changes what an earlier call asked for.
  bool watch(int fd, Session* s, bool writes, bool again);
  // Gives a connection that still has input another turn once the others have had theirs.
  void later(Session* s);
  void remove(Session* s);
  // Passes a connection to a loop with fewer, if this one has more than its share; false
  // leaves it here. Once passed, the session belongs to the other thread.
  bool handOff(Session* s);
  bool draining() const { return draining_; }
  // How many connections this loop serves or is being handed, as the other loops see it.
  size_t load() const {
    return load_.load(std::memory_order_relaxed) + incoming_.load(std::memory_order_relaxed);
  }

 private:
  std::optional<Error> setUp();
  void dispatch(void* tag, std::uint32_t events);
  void wake();
  void onWake();
  void takeTurns();
  void acceptSome();
  void acceptFailed(int error);
  void pauseAccepting();
  bool resumeAccepting();
  void beginDrain();
  void sweep(Clock::time_point now);
  int waitTimeout(Clock::time_point now) const;
  bool shouldLogAcceptTrouble();
  void add(Session* s);
  void onInbox();
  // Reads the connections handed over so far and passes each to `take`.
  template <typename Take>
  void takeArrivals(Take take) {
    Session* arrived[64];
    // Stops once the pipe is empty (EAGAIN) or a read is interrupted; the pipe is watched
    // level-triggered, so what is left is reported again.
    for (ssize_t n; (n = ::read(inboxRead_, arrived, sizeof arrived)) > 0;)
      for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(Session*)); ++i) take(arrived[i]);
  }
  Worker* lightest();

  ServerShared& shared_;
  std::optional<Error> setupError_;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  int listenFd_ = -1;
  // Connections handed over by other loops arrive as pointers written to this pipe.
  int inboxRead_ = -1;
  int inboxWrite_ = -1;
  bool accepting_ = false;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> drainRequested_{false};
  std::atomic<Clock::rep> drainDeadline_{0};
  Clock::duration sweepInterval_;
  Clock::time_point nextSweep_;
  std::chrono::milliseconds acceptBackoff_{0};
  Clock::time_point acceptRetryAt_;
  size_t readBufferSize_;
  std::unique_ptr<char[]> readBuffer_;
  std::string output_;
  std::vector<Session*> later_;
  std::vector<Session*> turn_;
  Session* sessions_ = nullptr;  // intrusive list of the connections this thread serves
  alignas(64) std::atomic<size_t> load_{0};
  // Handed over and not yet taken in: counted at once, so that loops handing over at the same
  // time do not all pick this one.
  std::atomic<size_t> incoming_{0};
  bool draining_ = false;
  Clock::time_point drainUntil_;
};
