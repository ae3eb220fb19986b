// SPDX-License-Identifier: Apache-2.0
#include "server.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connection.hpp"
#include "cpu_count.hpp"
#include "descriptors.hpp"
#include "event_loop.hpp"
#include "listener.hpp"
#include "log.hpp"
#include "memory_limit.hpp"
#include "service_manager.hpp"
#include "signals.hpp"

namespace {

// A loop's stack, rather than the default (the stack limit, 8 MiB here): the deepest a loop
// goes, measured over every kind of request, touches 12 KiB, and under a limit on address
// space fifteen default stacks took 120 MiB of it.
constexpr size_t kLoopStackSize = 512 * 1024;

// What a connection costs beyond its buffers, counted toward the memory budget from its accept.
// The allocator rounds its record up and keeps a header beside it.
constexpr size_t kAllocationOverhead = 16;
// And the kernel's memory for its socket, which a memory cgroup charges to the process: the
// socket, its inode, file and dentry, its epoll entry, and the few small buffers of a quiet
// connection. Under a 64 MiB cgroup (v1), 10,000 keep-alive connections, each idle after one
// answer, raised the cgroup's kernel memory (memory.kmem.usage_in_bytes) by 1.45 KiB each, and
// 15,000 each sending a header took it to 24 MiB, 1.7 KiB each; 2 KiB leaves room for other
// kernels' layouts.
constexpr size_t kKernelSocketCost = 2048;

Clock::duration sweepIntervalFor(const ServerOptions& o) {
  auto shortest = std::min({o.headerTimeout, o.bodyTimeout, o.idleTimeout, o.stream.writeTimeout,
                            o.stream.lingerTimeout});
  return std::clamp<Clock::duration>(shortest / 4, std::chrono::milliseconds(10),
                                     std::chrono::seconds(1));
}

// Lets one line through per burst of trouble, whichever thread meets it first, and never
// more than one a second.
class BurstLog {
 public:
  void note(const char* line) {
    auto now = Clock::now().time_since_epoch().count();
    auto last = loggedAt_.load(std::memory_order_relaxed);
    if (now - last < std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count())
      return;
    if (logged_.exchange(true, std::memory_order_relaxed)) return;
    loggedAt_.store(now, std::memory_order_relaxed);
    try {
      logLine(line, LogPriority::Warning);
    } catch (const std::bad_alloc&) {
      // With no memory even for the line, the dropped connection says it all.
    }
  }
  void over() { logged_.store(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> logged_{false};
  std::atomic<Clock::rep> loggedAt_{0};
};

}  // namespace

class Server::Impl final : public LoopOwner {
 public:
  Impl(Handler handler, ServerOptions options)
      : handler_(std::move(handler)), options_(std::move(options)) {
    context_.handler = &handler_;
    context_.options = &options_;
  }
  ~Impl() {
    loops_.clear();
    if (listenFd_ >= 0) ::close(listenFd_);
    if (options_.listener >= 0) ::close(options_.listener);
  }

  std::optional<Error> listen();
  std::optional<Error> serve();
  void stop();
  void drain();
  std::uint16_t port() const { return port_; }
  int stopSignal() const { return stopSignal_; }

  Stream* makeStream(EventLoop& loop, int fd, const PeerAddress& peer) override {
    return new Connection(fd, peer, context_, loop.index(), loop.now());
  }
  EventLoop* placeNew(EventLoop& loop) override;
  void onAcceptShortage(int error) override {
    // Memory may be what is short: the line is made without allocating.
    char line[160];
    std::snprintf(line, sizeof line, "http: accept error: %s; retrying with a back-off of up to 1s",
                  std::strerror(error));
    acceptTrouble_.note(line);
  }
  void onAcceptRecovered() override { acceptTrouble_.over(); }
  void onOutOfMemory() override {
    memoryTrouble_.note("http: out of memory; closed a connection");
    memoryTrouble_.over();
  }
  void onBudgetFull(bool full) override {
    if (full) {
      budgetFull_.note(
          "http: the memory budget is full; accepting no connections until there is room");
      budgetRoom_.over();
    } else {
      budgetFull_.over();
      budgetRoom_.note("http: accepting connections again");
    }
  }
  void onIdleEvicted(size_t count) override {
    char line[160];
    std::snprintf(line, sizeof line,
                  "http: out of descriptors; closed %zu idle connections for new ones", count);
    evictions_.note(line);
    evictions_.over();
  }
  void onShed(size_t count) override {
    char line[160];
    std::snprintf(line, sizeof line, "http: over the memory budget; shed %zu connections", count);
    budgetTrouble_.note(line);
    budgetTrouble_.over();
  }

 private:
  // What a loop's thread is started with.
  struct LoopThread {
    Impl* server;
    EventLoop* loop;
    StopSignals* signals;
    std::atomic<bool>* gate;
    pthread_t id;
  };
  static void* runLoopThread(void* record);

  void fail(Error e) {
    {
      std::lock_guard<std::mutex> lock(failureMutex_);  // Only when a loop fails.
      if (!failure_) failure_ = std::move(e);
    }
    stop();
  }

  Handler handler_;
  ServerOptions options_;
  ConnectionContext context_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<LoopScratch> scratch_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  // Held by stop() and drain(), which any thread may call, and while loops without a thread
  // are let go; never on the way of a request (placeNew() runs only once they are gone).
  std::mutex loopsMutex_;
  std::atomic<size_t> running_{0};
  BurstLog acceptTrouble_;
  BurstLog memoryTrouble_;
  BurstLog budgetTrouble_;
  BurstLog budgetFull_;
  BurstLog budgetRoom_;
  BurstLog evictions_;
  std::unique_ptr<HeldGauge> gauge_;
  std::mutex failureMutex_;
  std::optional<Error> failure_;
  int stopSignal_ = 0;
};

std::optional<Error> Server::Impl::listen() {
  std::signal(SIGPIPE, SIG_IGN);  // A client gone mid-answer must be an error, not a signal.
  // Already done by a program that starts threads of its own first; then it is cheap.
  claimDescriptors();
  if (options_.listener >= 0) {
    listenFd_ = std::exchange(options_.listener, -1);
    // One handed over may block (systemd's do), and the loops accept until EAGAIN. The flag is
    // on the open file, which its other holders only poll.
    const int flags = ::fcntl(listenFd_, F_GETFL);
    if (flags < 0 || ::fcntl(listenFd_, F_SETFL, flags | O_NONBLOCK) != 0)
      return Error{std::string("listen: fcntl: ") + std::strerror(errno)};
  } else {
    Result<int> listener = listenOnAllAddresses(options_.port);
    if (!listener.ok()) return listener.error();
    listenFd_ = listener.value();
  }
  port_ = boundPort(listenFd_);

  LoopOptions loopOptions;
  loopOptions.streams = options_.stream;
  // Room for a whole header kept from earlier reads, and a full read after it.
  loopOptions.readBufferSize = options_.limits.maxHeaderBytes + 64 * 1024;
  loopOptions.sweepInterval = sweepIntervalFor(options_);
  loopOptions.listenerName = "tcp :" + std::to_string(options_.port);
  loopOptions.costPerStream = sizeof(Connection) + kAllocationOverhead + kKernelSocketCost;

  const std::string prefix = "listen tcp :" + std::to_string(options_.port) + ": ";
  unsigned threads = options_.threads ? options_.threads : usableCpuCount();
  // Each loop holds kDescriptorsPerLoop descriptors of its own; they may take a quarter of the
  // limit at most, so that a small limit leaves most of it for the connections.
  if (options_.threads == 0) {
    const std::uint64_t allowed = openFilesLimit() / (4 * kDescriptorsPerLoop);
    threads = static_cast<unsigned>(std::clamp<std::uint64_t>(allowed, 1, threads));
  }
  // Sized once: the connections keep pointers into it.
  scratch_.resize(threads);
  gauge_ = std::make_unique<HeldGauge>(threads);
  loopOptions.gauge = gauge_.get();
  context_.scratch = scratch_.data();
  for (unsigned i = 0; i < threads; ++i) {
    loops_.push_back(std::make_unique<EventLoop>(i, loopOptions, *this));
    if (auto e = loops_.back()->ready()) return Error{prefix + e->message};
    // Each loop watches its own copy of the listening socket, so accepting takes no lock.
    int fd = ::dup(listenFd_);
    if (fd < 0) return Error{prefix + "dup: " + std::strerror(errno)};
    if (auto e = loops_.back()->listenOn(fd)) return Error{prefix + e->message};
  }
  // The loops hold their own copies: this one would keep the port open after they let go.
  ::close(listenFd_);
  listenFd_ = -1;
  return std::nullopt;
}

EventLoop* Server::Impl::placeNew(EventLoop& loop) {
  EventLoop* best = nullptr;
  size_t mine = loop.load();
  size_t least = mine;
  for (auto& other : loops_) {
    size_t n = other->load();
    if (n < least) {
      least = n;
      best = other.get();
    }
  }
  // A difference of one is as even as an odd count gets; moving it would only move it back.
  return best != nullptr && least + 1 < mine ? best : nullptr;
}

std::optional<Error> Server::Impl::serve() {
  if (loops_.empty()) return Error{"serve: the server is not listening"};
  // Before any loop thread exists, so that they all inherit the blocked signals.
  StopSignals signals;
  if (auto e = signals.ready()) return Error{"serve: " + e->message};

  // The threads wait at the gate until it is known how many there are: a limit on threads or
  // on address space may allow fewer than there are loops, and then the server serves with
  // the loops that have a thread.
  std::atomic<bool> gate{false};
  std::vector<LoopThread> threads;
  // Nothing below may allocate until the log line: memory may be what ran out.
  char startFailure[160] = {};
  try {
    threads.reserve(loops_.size());
  } catch (const std::bad_alloc&) {
    std::snprintf(startFailure, sizeof startFailure, "out of memory");
  }
  if (startFailure[0] == '\0') {
    pthread_attr_t attributes;
    int e = ::pthread_attr_init(&attributes);
    if (e == 0) e = ::pthread_attr_setstacksize(&attributes, kLoopStackSize);
    for (size_t i = 0; e == 0 && i < loops_.size(); ++i) {
      threads.push_back({this, loops_[i].get(), &signals, &gate, {}});
      e = ::pthread_create(&threads.back().id, &attributes, &Impl::runLoopThread, &threads.back());
      if (e != 0) threads.pop_back();
    }
    ::pthread_attr_destroy(&attributes);
    if (e != 0) std::snprintf(startFailure, sizeof startFailure, "%s", std::strerror(e));
  }
  const size_t started = threads.size();
  if (startFailure[0] != '\0' && started > 0) {
    // No thread has run a loop yet, so the loops without one can go, their listener copies
    // with them.
    const size_t wanted = loops_.size();
    {
      std::lock_guard<std::mutex> lock(loopsMutex_);
      loops_.resize(started);
    }
    try {
      logLine("serve: serving with " + std::to_string(started) + " of " + std::to_string(wanted) +
                  " threads: cannot start a thread: " + startFailure,
              LogPriority::Warning);
    } catch (const std::bad_alloc&) {
    }
  }
  if (started > 0) {
    // Half of what the process may use: the rest is the program, its loops, the connections'
    // own records, the kernel's socket buffers and what the allocator keeps. Under a limit on
    // address space the threads' stacks may have taken most of it: half of what is left now
    // that they exist, if that is less.
    std::uint64_t budget = options_.memoryBudget;
    if (budget == 0) {
      budget = memoryLimit() / 2;
      if (std::uint64_t left = addressSpaceLeft(); left != 0 && (budget == 0 || left / 2 < budget))
        budget = std::max<std::uint64_t>(left / 2, 1);
    }
    for (auto& loop : loops_)
      loop->setHeldBudget(static_cast<size_t>(std::min<std::uint64_t>(budget / started, SIZE_MAX)));
  }
  running_.store(started);
  gate.store(true, std::memory_order_release);
  gate.notify_all();
  if (started == 0) return Error{std::string("serve: cannot start a thread: ") + startFailure};
  while (running_.load() > 0) {
    // Woken once a second at least, so that lines the clients caused beyond their share are
    // counted in the log within a second, when the flood that caused them has ended too.
    int signal = signals.wait(1000);
    reportSuppressedLines();
    if (signal == 0) continue;
    if (stopSignal_ == 0) {
      stopSignal_ = signal;
      // The service manager may start the next process now: connections wait for it in the
      // listener's queue when the manager holds the socket.
      notifyServiceManager("STOPPING=1");
      drain();
    } else {
      stop();  // Asked twice: stop waiting for the answers in flight.
    }
  }
  for (LoopThread& t : threads) ::pthread_join(t.id, nullptr);
  reportSuppressedLines();
  std::lock_guard<std::mutex> lock(failureMutex_);
  return failure_;
}

void* Server::Impl::runLoopThread(void* record) {
  auto& t = *static_cast<LoopThread*>(record);
  t.gate->wait(false, std::memory_order_acquire);
  if (std::optional<Error> e = t.loop->run()) t.server->fail(std::move(*e));
  if (t.server->running_.fetch_sub(1) == 1) t.signals->wake();
  return nullptr;
}

void Server::Impl::stop() {
  std::lock_guard<std::mutex> lock(loopsMutex_);
  for (auto& loop : loops_) loop->stop();
}

void Server::Impl::drain() {
  auto deadline = Clock::now() + options_.drainTimeout;
  std::lock_guard<std::mutex> lock(loopsMutex_);
  for (auto& loop : loops_) loop->drain(deadline);
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}
Server::~Server() = default;
std::optional<Error> Server::listen() { return impl_->listen(); }
std::uint16_t Server::port() const { return impl_->port(); }
std::optional<Error> Server::serve() { return impl_->serve(); }
void Server::stop() { impl_->stop(); }
void Server::drain() { impl_->drain(); }
int Server::stopSignal() const { return impl_->stopSignal(); }
