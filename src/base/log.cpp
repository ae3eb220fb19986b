// SPDX-License-Identifier: Apache-2.0
#include "log.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace {

// Each line is formatted into a slot of the queue, so queueing one never allocates. A message
// longer than a slot is cut; the server's own lines are far shorter.
constexpr size_t kSlotBytes = 1024;
constexpr size_t kSlots = 256;  // a power of two

// Set once, before the threads that log exist.
std::atomic<bool> withPriorities{false};

size_t formatInto(char* out, size_t room, std::time_t when, LogPriority priority,
                  std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  // The priority must be the line's first bytes for the journal to read it.
  const char* prefix = "";
  char level[4] = {'<', static_cast<char>('0' + static_cast<int>(priority)), '>', '\0'};
  if (withPriorities.load(std::memory_order_relaxed)) prefix = level;
  int stamp =
      std::snprintf(out, room, "%s%04d/%02d/%02d %02d:%02d:%02d ", prefix, local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  size_t size = std::min(static_cast<size_t>(std::max(stamp, 0)), room - 1);
  size_t text = std::min(message.size(), room - 1 - size);
  std::memcpy(out + size, message.data(), text);
  size += text;
  out[size++] = '\n';
  return size;
}

// Returns false once the sink has failed for good: nowhere else could say so.
bool writeAll(int fd, const char* p, size_t left) {
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// A bounded queue with many producers and the one consumer, after Vyukov's: each slot's
// sequence number says whose turn it is, so neither side takes a lock.
class LogWriter::Queue {
 public:
  explicit Queue(int fd) : fd_(fd) {
    for (size_t i = 0; i < kSlots; ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
  }

  void post(std::time_t when, LogPriority priority, std::string_view message) {
    size_t at = tail_.load(std::memory_order_relaxed);
    Slot* slot;
    for (;;) {
      slot = &slots_[at % kSlots];
      size_t sequence = slot->sequence.load(std::memory_order_acquire);
      auto lag = static_cast<std::ptrdiff_t>(sequence - at);
      if (lag == 0) {
        if (tail_.compare_exchange_weak(at, at + 1, std::memory_order_relaxed)) break;
      } else if (lag < 0) {
        dropped_.fetch_add(1, std::memory_order_relaxed);  // full: the sink is behind
        return;
      } else {
        at = tail_.load(std::memory_order_relaxed);
      }
    }
    slot->size = formatInto(slot->text, kSlotBytes, when, priority, message);
    slot->sequence.store(at + 1, std::memory_order_release);
    posted_.fetch_add(1, std::memory_order_release);
    posted_.notify_one();
  }

  // The writer's thread: runs until stop() and an empty queue.
  void run() {
    for (;;) {
      unsigned seen = posted_.load(std::memory_order_acquire);
      bool took = writeQueued();
      if (took) reportDropped();
      if (stopping_.load(std::memory_order_acquire) && !took) break;
      if (!took) posted_.wait(seen, std::memory_order_acquire);
    }
    reportDropped();
    done_.store(true, std::memory_order_release);
  }

  void stop() {
    stopping_.store(true, std::memory_order_release);
    posted_.fetch_add(1, std::memory_order_release);
    posted_.notify_one();
  }
  bool done() const { return done_.load(std::memory_order_acquire); }

 private:
  struct Slot {
    std::atomic<size_t> sequence;
    size_t size = 0;
    char text[kSlotBytes];
  };

  // Writes what is queued in batches; whether there was any.
  bool writeQueued() {
    bool any = false;
    for (;;) {
      size_t size = 0;
      while (size + kSlotBytes <= sizeof batch_) {
        Slot& slot = slots_[head_ % kSlots];
        if (slot.sequence.load(std::memory_order_acquire) != head_ + 1) break;
        std::memcpy(batch_ + size, slot.text, slot.size);
        size += slot.size;
        slot.sequence.store(head_ + kSlots, std::memory_order_release);
        ++head_;
      }
      if (size == 0) return any;
      any = true;
      if (!broken_ && !writeAll(fd_, batch_, size)) broken_ = true;
    }
  }

  void reportDropped() {
    unsigned long long n = dropped_.exchange(0, std::memory_order_relaxed);
    if (n == 0 || broken_) return;
    std::string line = formatLogLine(std::time(nullptr), droppedLine(n), LogPriority::Warning);
    if (!writeAll(fd_, line.data(), line.size())) broken_ = true;
  }

  int fd_;
  Slot slots_[kSlots];
  alignas(64) std::atomic<size_t> tail_{0};
  alignas(64) std::atomic<unsigned> posted_{0};
  std::atomic<unsigned long long> dropped_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> done_{false};
  // The writer's own.
  size_t head_ = 0;
  bool broken_ = false;
  char batch_[64 * 1024];
};

namespace {

std::atomic<LogWriter::Queue*> activeQueue{nullptr};

}  // namespace

bool namesJournalStream(const char* journalStream, int fd) {
  if (journalStream == nullptr || *journalStream == '\0') return false;
  // Two decimal numbers, as the service manager prints a stream's st_dev and st_ino.
  auto number = [](const char*& p, unsigned long long& value) {
    if (*p < '0' || *p > '9') return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtoull(p, &end, 10);
    if (errno != 0) return false;
    p = end;
    return true;
  };
  const char* p = journalStream;
  unsigned long long device = 0, inode = 0;
  if (!number(p, device) || *p++ != ':' || !number(p, inode) || *p != '\0') return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

void prefixPriorities(bool on) { withPriorities.store(on, std::memory_order_relaxed); }

std::string formatLogLine(std::time_t when, std::string_view message, LogPriority priority) {
  std::string line(3 + 20 + message.size() + 1, '\0');
  line.resize(formatInto(line.data(), line.size() + 1, when, priority, message));
  return line;
}

void logLine(std::string_view message, LogPriority priority) {
  std::time_t now = std::time(nullptr);
  if (LogWriter::Queue* queue = activeQueue.load(std::memory_order_acquire))
    return queue->post(now, priority, message);
  std::string line = formatLogLine(now, message, priority);
  (void)writeAll(STDERR_FILENO, line.data(), line.size());  // Nowhere else to report a broken log.
}

bool LineLimit::admit(std::int64_t second) {
  std::int64_t current = second_.load(std::memory_order_relaxed);
  if (second > current &&
      second_.compare_exchange_strong(current, second, std::memory_order_relaxed))
    admitted_.store(0, std::memory_order_relaxed);
  if (admitted_.fetch_add(1, std::memory_order_relaxed) < perSecond_) return true;
  refused_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

namespace {

LineLimit clientLines{kClientLinesPerSecond};

}  // namespace

bool mayLogClientLine() {
  // The steady clock, so that a clock set back cannot hold the log shut.
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return clientLines.admit(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

void reportSuppressedLines() {
  unsigned long long n = clientLines.takeRefused();
  if (n == 0) return;
  try {
    logLine(suppressedLine(n), LogPriority::Warning);
  } catch (const std::bad_alloc&) {
    // With no memory for the line, the lines it counts are lost with it.
  }
}

std::string suppressedLine(unsigned long long count) {
  return "log: suppressed " + std::to_string(count) + (count == 1 ? " line" : " lines") +
         " that clients caused, beyond " + std::to_string(kClientLinesPerSecond) + " a second";
}

std::string LogWriter::droppedLine(unsigned long long count) {
  return "log: dropped " + std::to_string(count) + (count == 1 ? " line" : " lines") +
         " while standard error was not taking them";
}

LogWriter::LogWriter(int fd, std::chrono::milliseconds flushTimeout)
    : queue_(std::make_shared<Queue>(fd)), flushTimeout_(flushTimeout) {
  // The thread holds the queue too: should the sink never take the last lines, it is left
  // blocked in its write, and the queue must outlive this object for it.
  // Signals are for the threads that handle them: this one blocks all it can, from its start.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  try {
    std::thread([q = queue_] { q->run(); }).detach();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  activeQueue.store(queue_.get(), std::memory_order_release);
}

LogWriter::~LogWriter() {
  activeQueue.store(nullptr, std::memory_order_release);
  queue_->stop();
  auto until = std::chrono::steady_clock::now() + flushTimeout_;
  while (!queue_->done() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
