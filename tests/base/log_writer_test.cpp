// SPDX-License-Identifier: Apache-2.0
// The log's own thread: whoever logs never waits for the sink, even one that stops reading.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log.hpp"

using namespace std::chrono_literals;

namespace {

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    ::close(read);
    ::close(write);
  }
  // Everything written so far, once nothing more has come for a while.
  std::string drain(std::chrono::milliseconds quiet = 300ms) const {
    std::string text;
    ::fcntl(read, F_SETFL, O_NONBLOCK);
    auto lastData = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - lastData < quiet) {
      char buffer[65536];
      ssize_t n = ::read(read, buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
        lastData = std::chrono::steady_clock::now();
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return text;
  }
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

const std::regex kStamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");

}  // namespace

TEST(LogWriter, LinesFromManyThreadsArriveWholeAndEachInItsOrder) {
  Pipe sink;
  constexpr int kThreads = 4, kLines = 200;
  std::string text;
  std::thread reader([&] { text = sink.drain(1s); });
  {
    LogWriter writer(sink.write);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          logLine("thread " + std::to_string(t) + " line " + std::to_string(i), LogPriority::Info);
          // Slow enough for the sink to keep up, as a rule; a machine busy enough to starve
          // the writer's thread makes it drop some, which are counted.
          if (i % 16 == 0) std::this_thread::sleep_for(1ms);
        }
      });
    for (auto& t : threads) t.join();
  }
  reader.join();
  int next[kThreads] = {};
  int written = 0;
  unsigned long long dropped = 0;
  for (const std::string& line : linesOf(text)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kStamped)) << line;
    unsigned long long n = 0;
    if (std::sscanf(m[1].str().c_str(), "log: dropped %llu lines", &n) == 1) {
      dropped += n;
      continue;
    }
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(m[1].str().c_str(), "thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_GE(i, next[t]) << "each thread's lines in the order it wrote them";
    next[t] = i + 1;
    ++written;
  }
  EXPECT_EQ(written + dropped, static_cast<unsigned long long>(kThreads) * kLines)
      << "every line is either written or counted";
  EXPECT_GT(written, 0);
}

TEST(LogWriter, AStalledSinkCostsTheLoggersNothingAndTheDropsAreCounted) {
  Pipe sink;
  constexpr int kThreads = 4, kLines = 20000;  // far more than the pipe and the queue hold
  LogWriter writer(sink.write);
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&finished] {
      for (int i = 0; i < kLines; ++i)
        logLine("http: fault serving 192.0.2.1:4242: invalid status code 0", LogPriority::Warning);
      ++finished;
    });
  // Nobody reads: a logger that waited for the sink would never finish.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (finished.load() < kThreads && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished.load(), kThreads) << "a logger waited for a sink that does not read";
  for (auto& t : threads) t.join();

  // Once the sink reads again, what was kept comes out, then the count of the rest. While
  // the sink still took some, earlier counts came between the lines.
  // The count is the writer thread's last write, which a busy machine may leave waiting a while.
  std::vector<std::string> lines = linesOf(sink.drain(1s));
  ASSERT_FALSE(lines.empty());
  size_t written = 0;
  unsigned long long dropped = 0;
  bool lastWasCount = false;
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kStamped)) << "a whole line: " << line;
    unsigned long long n = 0;
    lastWasCount = std::sscanf(m[1].str().c_str(), "log: dropped %llu lines", &n) == 1;
    if (lastWasCount) {
      EXPECT_EQ(m[1].str(), LogWriter::droppedLine(n));
      dropped += n;
    } else {
      EXPECT_EQ(m[1].str(), "http: fault serving 192.0.2.1:4242: invalid status code 0");
      ++written;
    }
  }
  EXPECT_TRUE(lastWasCount) << "the count follows the lines kept while the sink was stalled";
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(written + dropped, static_cast<size_t>(kThreads) * kLines)
      << "every line is either written or counted";
}

TEST(LogWriter, GoingAwayWaitsOnlyAsLongAsItsFlushTime) {
  // The thread left in its write fails once the pipe goes, as in the server, which ignores
  // SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  Pipe sink;
  // Fill the pipe so that the writer's thread is stuck in its write.
  ::fcntl(sink.write, F_SETFL, O_NONBLOCK);
  std::string block(65536, 'x');
  while (::write(sink.write, block.data(), block.size()) > 0) {
  }
  ::fcntl(sink.write, F_SETFL, 0);
  auto start = std::chrono::steady_clock::now();
  {
    LogWriter writer(sink.write, 300ms);
    for (int i = 0; i < 100; ++i) logLine("queued behind a full pipe", LogPriority::Info);
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 5s) << "an exit must not hang on a sink that never reads";
  EXPECT_GE(took, 250ms) << "it did try to write out what was queued";
}

TEST(LogWriter, WithoutOneLinesAreWrittenWhereTheyAreMade) {
  // Before the writer starts and after it goes, a line goes straight out, so start-up and
  // exit lines are never lost.
  Pipe sink;
  int saved = ::dup(STDERR_FILENO);
  ::dup2(sink.write, STDERR_FILENO);
  logLine("before", LogPriority::Info);
  {
    LogWriter writer(sink.write);
    logLine("during", LogPriority::Info);
  }
  logLine("after", LogPriority::Info);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::vector<std::string> lines = linesOf(sink.drain());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(" before"));
  EXPECT_TRUE(lines[1].ends_with(" during"));
  EXPECT_TRUE(lines[2].ends_with(" after"));
}
