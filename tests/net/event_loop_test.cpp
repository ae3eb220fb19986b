// SPDX-License-Identifier: Apache-2.0
// The event loop and its streams over real loopback sockets, with a line protocol of the
// test's own: the loop knows nothing of HTTP, so neither does this.
#include "event_loop.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client.hpp"
#include "listener.hpp"

namespace {

// Answers each line "x\n" with "got x\n"; "bye" ends the stream with a lingering close,
// "done" with a plain one. With `onePerCall`, it uses only one line per call, so what is left
// must be offered again without new input.
class LineStream final : public Stream {
 public:
  LineStream(int fd, bool onePerCall, std::atomic<int>& deadlines, std::atomic<Timer>& ranOut)
      : Stream(fd), onePerCall_(onePerCall), deadlines_(deadlines), ranOut_(ranOut) {}

 private:
  size_t onInput(char* data, size_t size) override {
    std::string_view in(data, size);
    size_t used = 0;
    std::string out;
    for (size_t eol; (eol = in.find('\n', used)) != std::string_view::npos;) {
      std::string_view line = in.substr(used, eol - used);
      used = eol + 1;
      out += "got ";
      out += line;
      out += '\n';
      if (line == "bye" || line == "done") {
        send(out, line == "bye" ? After::Linger : After::Close);
        return used;
      }
      if (line == "slow") setDeadline(Timer::Body, Clock::now() + std::chrono::milliseconds(50));
      if (onePerCall_) break;
    }
    send(out);
    return used;
  }
  void onPeerClosed() override { finish(After::Close); }
  void onDeadline(Timer timer) override {
    ranOut_ = timer;
    ++deadlines_;
    close();
  }
  void onDrain() override {
    if (idle()) close();
  }

  bool onePerCall_;
  std::atomic<int>& deadlines_;
  std::atomic<Timer>& ranOut_;
};

// One line from `c`, without its line break; empty if none came within two seconds.
std::string readLine(Client& c) {
  std::string line;
  auto until = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < until) {
    char ch;
    ssize_t n = ::recv(c.fd(), &ch, 1, MSG_DONTWAIT);
    if (n == 1 && ch == '\n') return line;
    if (n == 1)
      line += ch;
    else if (n == 0)
      break;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return "";
}

class Loops final : public LoopOwner {
 public:
  explicit Loops(unsigned count, bool onePerCall = false, size_t memoryBudget = 0)
      : onePerCall_(onePerCall) {
    Result<int> fd = listenOnAllAddresses(0);
    if (!fd.ok()) throw std::runtime_error(fd.error().message);
    listenFd_ = fd.value();
    port_ = boundPort(listenFd_);
    LoopOptions options;
    options.streams.lingerTimeout = std::chrono::seconds(30);
    options.sweepInterval = std::chrono::milliseconds(10);
    options.memoryBudget = memoryBudget;
    for (unsigned i = 0; i < count; ++i) {
      loops_.push_back(std::make_unique<EventLoop>(i, options, *this));
      EXPECT_TRUE(loops_.back()->ready().ok());
      EXPECT_TRUE(loops_.back()->listenOn(::dup(listenFd_)).ok());
    }
    ::close(listenFd_);
    for (auto& l : loops_)
      threads_.emplace_back([loop = l.get()] { EXPECT_TRUE(loop->run().ok()); });
  }
  ~Loops() {
    for (auto& l : loops_) l->stop();
    for (auto& t : threads_) t.join();
  }

  std::uint16_t port() const { return port_; }
  EventLoop& loop(unsigned i) { return *loops_[i]; }
  // Waits until loop `i` has returned from run() after a drain.
  void drainAndJoin(unsigned i) {
    loops_[i]->drain(Clock::now() + std::chrono::seconds(5));
    threads_[i].join();
    threads_[i] = std::thread([] {});
  }
  void placeOn(EventLoop* target) { placeOn_ = target; }
  int deadlines() const { return deadlines_.load(); }
  // The clock whose expiry was reported last.
  Timer ranOut() const { return ranOut_.load(); }
  int placedOn(unsigned i) const { return placed_[i].load(); }

  Stream* makeStream(EventLoop& loop, int fd, const PeerAddress&) override {
    ++placed_[loop.index()];
    return new LineStream(fd, onePerCall_, deadlines_, ranOut_);
  }
  EventLoop* placeNew(EventLoop&) override { return placeOn_.load(); }
  void onAcceptShortage(int) override {}
  void onAcceptRecovered() override {}
  void onOutOfMemory() override {}
  void onShed(size_t count) override { shed_ += static_cast<int>(count); }
  void onBudgetFull(bool) override {}
  void onIdleEvicted(size_t) override {}
  int shed() const { return shed_.load(); }

 private:
  bool onePerCall_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<EventLoop*> placeOn_{nullptr};
  std::atomic<int> deadlines_{0};
  std::atomic<Timer> ranOut_{Timer::Idle};
  std::atomic<int> shed_{0};
  std::atomic<int> placed_[4] = {};
};

}  // namespace

TEST(EventLoop, InputCutAtEveryByteIsOfferedWholeLinesInOrder) {
  Loops loops(2);
  const std::string text = "alpha\nbeta\ngamma\n";
  for (size_t cut = 1; cut < text.size(); ++cut) {
    SCOPED_TRACE(cut);
    Client c(loops.port());
    c.send(text.substr(0, cut));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    c.send(text.substr(cut) + "done\n");
    EXPECT_EQ(c.readAll(), "got alpha\ngot beta\ngot gamma\ngot done\n");
  }
}

TEST(EventLoop, WhatIsLeftAfterSomeWasUsedIsOfferedAgainWithoutNewInput) {
  Loops loops(1, /*onePerCall=*/true);
  Client c(loops.port());
  c.send("1\n2\n3\n4\n5\n6\n7\n8\n9\ndone\n");
  EXPECT_EQ(c.readAll(),
            "got 1\ngot 2\ngot 3\ngot 4\ngot 5\ngot 6\ngot 7\ngot 8\ngot 9\ngot done\n");
}

TEST(EventLoop, APeerEndThatComesWithTheLastInputIsSeen) {
  // The FIN and the bytes before it are reported in one edge; a short read must not hide it.
  struct Case {
    std::string_view name, input, answer;
  } cases[] = {
      {"after lines", "a\nb\n", "got a\ngot b\n"},
      {"after half a line", "a\nb", "got a\n"},
      {"during a lingering close", "bye\nleft over\n", "got bye\n"},
  };
  Loops loops(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 50; ++i) {
      clients.push_back(std::make_unique<Client>(loops.port()));
      clients.back()->send(c.input);
      clients.back()->shutdownWrite();
    }
    // The lingering close waits 30 s and nothing times out sooner: only the end being seen
    // closes these in time.
    auto start = Clock::now();
    for (auto& client : clients) EXPECT_EQ(client->readAll(std::chrono::seconds(5)), c.answer);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  }
}

TEST(EventLoop, DeadlinesEndStreamsThatStall) {
  Loops loops(1);
  Client c(loops.port());
  c.send("slow\n");
  EXPECT_EQ(c.readAll(std::chrono::seconds(3)), "got slow\n");
  EXPECT_EQ(loops.deadlines(), 1);
  EXPECT_EQ(loops.ranOut(), Timer::Body) << "the expiry names the clock that was set";
}

TEST(EventLoop, NewStreamsArePlacedWhereTheOwnerSays) {
  Loops loops(2);
  loops.placeOn(&loops.loop(1));
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 20; ++i) clients.push_back(std::make_unique<Client>(loops.port()));
  for (auto& c : clients) {
    c->send("x\n");
    EXPECT_EQ(readLine(*c), "got x");
  }
  EXPECT_EQ(loops.loop(0).load(), 0u) << "every idle new stream moved to loop 1";
  EXPECT_EQ(loops.loop(1).load(), 20u);
}

TEST(EventLoop, NothingIsPassedToALoopThatHasEnded) {
  Loops loops(2);
  loops.drainAndJoin(0);
  // Only loop 1 still accepts; it is told to pass every new stream to the loop that ended,
  // which could never serve it.
  loops.placeOn(&loops.loop(0));
  for (int i = 0; i < 10; ++i) {
    Client c(loops.port());
    // Nothing yet when the stream is first read: it is idle, so it would be passed on.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.send("x\ndone\n");
    EXPECT_EQ(c.readAll(std::chrono::seconds(3)), "got x\ngot done\n");
  }
}

TEST(EventLoop, OverItsBudgetTheStreamsHoldingTheMostAreShed) {
  // Each client keeps an unfinished line of its own size; together they hold more than the
  // budget, so the largest go, and the loop goes on serving within it.
  constexpr size_t kBudget = 512 * 1024;
  Loops loops(1, false, kBudget);
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<size_t> sizes;
  for (int i = 0; i < 12; ++i) {
    // Largest first, all below the read buffer, which bounds what one stream may keep.
    sizes.push_back(static_cast<size_t>(10 + 8 * (11 - i)) * 1024);
    clients.push_back(std::make_unique<Client>(loops.port()));
    clients.back()->send(std::string(sizes.back(), 'x'));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  size_t kept = 0;
  std::vector<bool> closed;
  for (auto& c : clients) closed.push_back(c->waitForClose(std::chrono::milliseconds(100)));
  for (size_t i = 0; i < clients.size(); ++i) {
    if (closed[i]) continue;
    kept += sizes[i];
    // A stream kept is served whole.
    clients[i]->send("\n");
    EXPECT_EQ(readLine(*clients[i]).size(), 4 + sizes[i]) << "client " << i;
  }
  EXPECT_GT(loops.shed(), 0);
  EXPECT_LE(kept, kBudget) << "what is kept fits the budget";
  EXPECT_TRUE(closed.front()) << "the largest is among those shed";
  EXPECT_FALSE(closed.back()) << "the smallest is kept";
  Client fresh(loops.port());
  fresh.send("hello\n");
  EXPECT_EQ(readLine(fresh), "got hello");
}
