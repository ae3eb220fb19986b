// SPDX-License-Identifier: Apache-2.0
// The journal's priorities on the log's lines, and the limit on the lines clients can cause.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log.hpp"
#include "stderr_capture.hpp"

namespace {

std::time_t march5() {
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_hour = 14;
  local.tm_min = 7;
  local.tm_sec = 9;
  local.tm_isdst = -1;
  return std::mktime(&local);
}

// Priorities prefixed while it lives, as when standard error is the journal.
class Prefixed {
 public:
  Prefixed() { prefixPriorities(true); }
  ~Prefixed() { prefixPriorities(false); }
};

}  // namespace

TEST(LogPriority, JournalStreamMustNameTheVeryFile) {
  char path[] = "/tmp/vostrane-journal-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  const std::string otherIno = std::to_string(st.st_ino + 1);
  const std::string otherDev = std::to_string(st.st_dev + 1);
  struct Case {
    std::string name;
    std::string value;
    bool names;
  } cases[] = {
      {"its device and inode, as stat -c %d:%i prints them", dev + ":" + ino, true},
      {"another inode on its device", dev + ":" + otherIno, false},
      {"its inode on another device", otherDev + ":" + ino, false},
      {"the two the other way round", ino + ":" + dev, st.st_dev == st.st_ino},
      {"empty", "", false},
      {"a device alone", dev, false},
      {"no inode", dev + ":", false},
      {"no device", ":" + ino, false},
      {"not numbers", "a:b", false},
      {"text after it", dev + ":" + ino + "x", false},
      {"a space before it", " " + dev + ":" + ino, false},
      {"a sign", "+" + dev + ":" + ino, false},
      {"a third number", dev + ":" + ino + ":1", false},
      {"a number too large", "99999999999999999999999:" + ino, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": '" + c.value + "'");
    EXPECT_EQ(namesJournalStream(c.value.c_str(), fd), c.names);
  }
  EXPECT_FALSE(namesJournalStream(nullptr, fd)) << "no JOURNAL_STREAM at all";
  EXPECT_FALSE(namesJournalStream((dev + ":" + ino).c_str(), -1)) << "a descriptor not open";
  ::close(fd);
}

TEST(LogPriority, PrefixedLinesBeginWithTheirPriorityAndOthersAreAsEver) {
  struct Case {
    LogPriority priority;
    std::string_view prefix;
  } cases[] = {
      {LogPriority::Error, "<3>"}, {LogPriority::Warning, "<4>"}, {LogPriority::Info, "<6>"}};
  const std::string plain = "2024/03/05 14:07:09 Starting Server at :6660\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix));
    EXPECT_EQ(formatLogLine(march5(), "Starting Server at :6660", c.priority), plain)
        << "without the journal, byte for byte as before";
    Prefixed journal;
    EXPECT_EQ(formatLogLine(march5(), "Starting Server at :6660", c.priority),
              std::string(c.prefix) + plain);
  }
  // And as written, with no writer thread and with one.
  for (bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "by the writer's thread" : "where it is made");
    StderrCapture capture;
    {
      Prefixed journal;
      std::optional<LogWriter> thread;
      if (writer) thread.emplace();
      logLine("listen tcp :6660: bind: Address already in use", LogPriority::Error);
      logLine("http: fault serving 192.0.2.1:4242: invalid status code 0", LogPriority::Warning);
    }
    std::string text = capture.text();
    EXPECT_TRUE(std::regex_match(
        text,
        std::regex(
            R"(<3>\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} listen tcp :6660: bind: Address already in use\n)"
            R"(<4>\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: fault serving 192\.0\.2\.1:4242: invalid status code 0\n)")))
        << text;
  }
}

TEST(LineLimit, LetsAFewThroughEachSecondAndCountsTheRest) {
  struct Step {
    std::int64_t second;
    int lines;
    int admitted;
  };
  struct Case {
    std::string_view name;
    unsigned perSecond;
    std::vector<Step> steps;
  } cases[] = {
      {"under the limit", 5, {{100, 3, 3}, {101, 5, 5}}},
      {"over it, each second anew", 5, {{100, 12, 5}, {101, 7, 5}, {105, 1, 1}}},
      {"a second already past does not open it again", 5, {{100, 5, 5}, {99, 3, 0}, {100, 2, 0}}},
      {"later in the same second", 2, {{7, 1, 1}, {7, 1, 1}, {7, 1, 0}, {8, 3, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    LineLimit limit(c.perSecond);
    unsigned long long refused = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE("second " + std::to_string(s.second));
      int admitted = 0;
      for (int i = 0; i < s.lines; ++i) admitted += limit.admit(s.second);
      EXPECT_EQ(admitted, s.admitted);
      refused += static_cast<unsigned long long>(s.lines - s.admitted);
    }
    EXPECT_EQ(limit.takeRefused(), refused);
    EXPECT_EQ(limit.takeRefused(), 0u) << "each refusal is counted once";
  }
}

TEST(LineLimit, ManyThreadsAtOnceGetAFewThroughAndEveryOtherIsCounted) {
  constexpr int kThreads = 8, kLines = 10000;
  LineLimit limit(5);
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kLines; ++i) admitted += limit.admit(42);
    });
  for (auto& t : threads) t.join();
  // At the turn into a second, a thread or two more may pass than the limit.
  EXPECT_GE(admitted.load(), 5);
  EXPECT_LE(admitted.load(), 5 + kThreads);
  EXPECT_EQ(static_cast<unsigned long long>(admitted.load()) + limit.takeRefused(),
            static_cast<unsigned long long>(kThreads) * kLines);
}

TEST(LineLimit, TheClientLinesSuppressedAreCountedInTheLog) {
  reportSuppressedLines();  // whatever earlier tests left
  StderrCapture capture;
  reportSuppressedLines();
  EXPECT_EQ(capture.text(), "") << "nothing suppressed, nothing said";
  constexpr int kLines = 40;
  int admitted = 0;
  for (int i = 0; i < kLines; ++i) admitted += mayLogClientLine();
  // Two seconds at most went by.
  EXPECT_GE(admitted, static_cast<int>(kClientLinesPerSecond));
  EXPECT_LE(admitted, static_cast<int>(2 * kClientLinesPerSecond));
  reportSuppressedLines();
  std::string text = capture.text();
  std::string expected = suppressedLine(static_cast<unsigned long long>(kLines - admitted)) + "\n";
  EXPECT_TRUE(text.size() > expected.size() &&
              text.compare(text.size() - expected.size(), expected.size(), expected) == 0)
      << text;
  EXPECT_EQ(suppressedLine(1), "log: suppressed 1 line that clients caused, beyond 5 a second");
  EXPECT_EQ(suppressedLine(35), "log: suppressed 35 lines that clients caused, beyond 5 a second");
}
