// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

// A line's priority, as syslog(3) numbers them.
enum class LogPriority { Error = 3, Warning = 4, Info = 6 };

// Whether `journalStream`, the value of JOURNAL_STREAM ("device:inode" in decimal, as the
// service manager sets it when it connects a stream to the journal), names the file `fd` is
// open on. False for a null, empty or malformed value.
bool namesJournalStream(const char* journalStream, int fd);

// From now on each line begins with its priority, "<3>" for an error, as the journal reads
// it off a stream and keeps it as the entry's priority (sd-daemon(3)); off, lines carry none.
// Set before any thread logs.
void prefixPriorities(bool on);

// "2024/03/05 14:07:09 message\n" for the local time `when`, after "<N>" for its priority when
// priorities are prefixed.
std::string formatLogLine(std::time_t when, std::string_view message,
                          LogPriority priority = LogPriority::Info);

// Writes one line to standard error, stamped with the time it was called. While a LogWriter
// runs, the line is handed to its thread and this never waits for the sink; otherwise it is
// written here with a single system call. Either way lines never interleave.
void logLine(std::string_view message, LogPriority priority);

// Lets at most `perSecond` lines through in each second, and counts the others. Any thread may
// ask, and none takes a lock: at the turn of a second two threads may both let one more through.
class LineLimit {
 public:
  explicit LineLimit(unsigned perSecond) : perSecond_(perSecond) {}
  // Whether a line may go out in second `second` of a clock that does not go back.
  bool admit(std::int64_t second);
  // How many were refused since the last time this was asked.
  unsigned long long takeRefused() { return refused_.exchange(0, std::memory_order_relaxed); }

 private:
  const unsigned perSecond_;
  std::atomic<std::int64_t> second_{INT64_MIN};
  std::atomic<unsigned> admitted_{0};
  std::atomic<unsigned long long> refused_{0};
};

// A line any client can cause, one a request if it likes (a fault, a page refused its body),
// goes out only when this says so: at most kClientLinesPerSecond do in each second, so that a
// client cannot flood the log, and with it the journal. Asked before the line is made, which
// then costs nothing when refused.
inline constexpr unsigned kClientLinesPerSecond = 5;
bool mayLogClientLine();
// Logs how many such lines were suppressed since it was last called, if any were. The server
// calls it once a second and as it ends.
void reportSuppressedLines();
// The line that reports suppressed lines, for `count` of them.
std::string suppressedLine(unsigned long long count);

// Takes the log off the threads that call logLine(): a reader of standard error that stops
// reading (a stalled journal, a full pipe, a paused terminal) must not stop them. Lines wait
// in a bounded queue for one thread of its own that writes them out in order. When the queue
// is full a line is dropped and counted, and once the sink takes lines again a line saying
// how many were dropped follows those that were kept.
//
// One runs at a time. It must outlive every thread that may call logLine() while it runs.
class LogWriter {
 public:
  // The line that reports dropped lines, for `count` of them.
  static std::string droppedLine(unsigned long long count);

  explicit LogWriter(int fd = STDERR_FILENO,
                     std::chrono::milliseconds flushTimeout = std::chrono::seconds(2));
  // Writes out what is queued, waiting at most the flush time-out for a sink that does not
  // take it; what is still queued then is left to the thread, which is no longer waited for.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  class Queue;

 private:
  std::shared_ptr<Queue> queue_;
  std::chrono::milliseconds flushTimeout_;
};
