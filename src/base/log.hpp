// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

// "2024/03/05 14:07:09 message\n" for the local time `when`.
std::string formatLogLine(std::time_t when, std::string_view message);

// Writes one line to standard error, stamped with the time it was called. While a LogWriter
// runs, the line is handed to its thread and this never waits for the sink; otherwise it is
// written here with a single system call. Either way lines never interleave.
void logLine(std::string_view message);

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
