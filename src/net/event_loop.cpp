// SPDX-License-Identifier: Apache-2.0
#include "event_loop.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "loop_core.hpp"
#include "memory_limit.hpp"

namespace {

constexpr size_t kInboxClosed = size_t{1} << (sizeof(size_t) * 8 - 1);
constexpr std::chrono::milliseconds kFirstBackoff{5};
constexpr std::chrono::milliseconds kLastBackoff{1000};
constexpr int kEventsPerWait = 256;
constexpr int kAcceptsPerReport = 64;
// Idle streams closed at a time to make room for new ones when descriptors run out: enough for
// a crowd waiting in the backlog to get in within a few turns, few enough to leave most of the
// idle ones alone.
constexpr size_t kEvictionsPerShortage = 8;

bool isResourceShortage(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

// accept(2) reports errors of the connection being accepted; they say nothing of the listener.
bool isConnectionError(int e) {
  switch (e) {
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
    case ECONNRESET:
      return true;
    default:
      return false;
  }
}

Error systemError(const char* what, int e) {
  return Error{std::string(what) + ": " + std::strerror(e)};
}

}  // namespace

LoopCore::LoopCore(EventLoop& self, unsigned index, LoopOptions options, LoopOwner& owner)
    : index_(index), options_(options), owner_(owner), self_(self) {
  setMemoryBudget(options_.memoryBudget);
  if (Result<void> set = setUp(); !set.ok()) setupError_ = std::move(set).error();
}

Result<void> LoopCore::setUp() {
  readBuffer_.reset(new char[options_.readBufferSize]);
  later_.reserve(64);
  turn_.reserve(64);
  if (!poller_.open()) return systemError("epoll_create1", errno);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) return systemError("eventfd", errno);
  if (!poller_.watchInput(wakeFd_, &wakeFd_)) return systemError("epoll_ctl", errno);
  int inbox[2];
  if (::pipe2(inbox, O_NONBLOCK | O_CLOEXEC) != 0) return systemError("pipe2", errno);
  inboxRead_ = inbox[0];
  inboxWrite_ = inbox[1];
  if (!poller_.watchInput(inboxRead_, &inboxRead_)) return systemError("epoll_ctl", errno);
  return {};
}

LoopCore::~LoopCore() {
  while (streams_ != nullptr) destroy(streams_);
  // Streams passed over after this loop stopped.
  if (inboxRead_ >= 0) takeArrivals([](Stream* s) { delete s; });
  for (int fd : {listenFd_, inboxRead_, inboxWrite_, wakeFd_})
    if (fd >= 0) ::close(fd);
}

Result<void> LoopCore::listenOn(int fd) {
  listenFd_ = fd;
  if (!resumeAccepting()) return systemError("epoll_ctl", errno);
  return {};
}

Result<void> LoopCore::run() {
  EpollPoller::Event events[kEventsPerWait];
  now_ = Clock::now();
  nextSweep_ = now_ + options_.sweepInterval;
  while (!stopRequested_.load(std::memory_order_relaxed) && !failure_) {
    // From the start of the last batch: the wait ends no earlier than the moment it is for.
    int n = poller_.wait(events, kEventsPerWait, waitTimeout(now_));
    if (n < 0 && errno != EINTR) return systemError("epoll_wait", errno);
    // Once for the whole batch: a batch lasts microseconds, the clocks it starts seconds, and
    // a read of the clock costs as much as a good part of the loop's own work for a request.
    now_ = Clock::now();
    // Each stream's work catches its own std::bad_alloc; this catches the loop's (the text
    // of an error, say), so that running out of memory never ends the thread.
    try {
      for (int i = 0; i < n; ++i)
        onEvent(EpollPoller::tag(events[i]), EpollPoller::events(events[i]));
      if (!later_.empty()) takeTurns();
      // Like every ending of a stream not its own, these wait until the batch is done.
      if (overBudget()) shed();
      // Ending streams waits until the batch is done: a later event of it may be theirs.
      if (!draining_ && drainRequested_.load(std::memory_order_acquire)) beginDrain();
      if (now_ >= nextSweep_) sweep(now_);
      if (!accepting_) {
        // Out of descriptors, the loop stopped accepting: idle streams make way for new ones.
        if (evictionDue_) evictIdle();
        if (mayResumeAccepting() && !resumeAccepting())
          return systemError("listen: epoll_ctl", errno);
      }
    } catch (const std::bad_alloc&) {
      owner_.onOutOfMemory();
    }
    // A stream passed over before the inbox closed is still on its way: wait for it.
    if (draining_ && streams_ == nullptr && closeInbox()) break;
  }
  if (failure_) return *failure_;
  return {};
}

int LoopCore::waitTimeout(Clock::time_point now) const {
  if (!later_.empty()) return 0;
  Clock::time_point next = nextSweep_;
  if (!accepting_ && !draining_ && listenFd_ >= 0) next = std::min(next, acceptRetryAt_);
  if (next <= now) return 0;
  // Round up, so the loop does not wake a little early and spin until the moment comes.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
}

void LoopCore::onEvent(void* tag, std::uint32_t events) {
  if (tag == &listenFd_) return acceptSome();
  if (tag == &wakeFd_) return onWake();
  if (tag == &inboxRead_) return onInbox();
  auto* s = static_cast<Stream*>(tag);
  runStep(s, [s, events] { Steps::onEvents(*s, events); });
}

// Runs one step of a stream's work, then brings its registration up to date or ends it. Memory
// running out drops that one stream, not the loop.
template <typename Step>
void LoopCore::runStep(Stream* s, Step step) {
  try {
    step();
  } catch (const std::bad_alloc&) {
    s->close();
    owner_.onOutOfMemory();
  }
  settle(s);
}

void LoopCore::settle(Stream* s) {
  if (Steps::state(*s) != Stream::State::Closed) {
    account(s);
    // Registered once, edge-triggered; room to write is only watched for once a write has
    // come up short.
    Steps::Record& r = record(*s);
    bool writes = r.watchingWrites || Steps::state(*s) == Stream::State::Writing;
    if (r.registered && writes == r.watchingWrites) return;
    if (poller_.watchStream(Steps::fd(*s), s, writes, r.registered)) {
      r.registered = true;
      r.watchingWrites = writes;
      return;
    }
  }
  destroy(s);
}

void LoopCore::start(Stream* s) {
  // A peer's first message usually comes with its connection: read at once rather than
  // wait to be told.
  try {
    Steps::advance(*s);
    // A new stream settles with the loop that has the fewest, once, and only while nothing
    // of it is under way.
    if (s->idle() && !record(*s).queued && Steps::betweenMessages(*s)) {
      EventLoop* to = owner_.placeNew(self_);
      if (to != nullptr && to != &self_ && pass(s, *to->core_)) return;
    }
  } catch (const std::bad_alloc&) {
    s->close();
    owner_.onOutOfMemory();
  }
  settle(s);
}

void LoopCore::later(Stream* s) {
  if (record(*s).queued) return;
  later_.push_back(s);  // may throw, before anything is changed
  record(*s).queued = true;
}

void LoopCore::takeTurns() {
  turn_.swap(later_);
  for (Stream*& entry : turn_) {
    if (entry == nullptr) continue;
    Stream* s = std::exchange(entry, nullptr);
    record(*s).queued = false;
    runStep(s, [s] { Steps::advance(*s); });  // may end the stream, or queue it again
  }
  turn_.clear();
}

void LoopCore::waitForRoom(Stream* s) {
  // Shedding after the batch brings the loop back under; the kernel will not report again the
  // input it already holds for this stream, so the stream's turn comes back without an event.
  account(s);
  later(s);
}

void LoopCore::account(Stream* s) {
  Steps::Record& r = record(*s);
  const size_t now = Steps::heldNow(*s) + options_.costPerStream;
  const size_t held = held_ - r.accounted + now;
  held_ = held;
  r.accounted = now;
  peakHeld_ = std::max(peakHeld_, held);
}

void LoopCore::shed() {
  // Those whose buffers hold something go first, input still arriving before answers waiting
  // for their reader, the most first: a header that has not come whole is refused, an answer
  // not taken is dropped. Then those that cost only their record and socket, the longest idle
  // first, and the new ones, which have sent nothing yet, last.
  shedding_.clear();
  for (Stream* s = streams_; s != nullptr; s = record(*s).next) shedding_.push_back(s);
  const size_t bare = options_.costPerStream;
  std::sort(shedding_.begin(), shedding_.end(), [bare](const Stream* a, const Stream* b) {
    bool aHolds = record(*a).accounted > bare, bHolds = record(*b).accounted > bare;
    if (aHolds != bHolds) return aHolds;
    if (!aHolds) return Steps::idleSince(*a) < Steps::idleSince(*b);
    bool aReads = Steps::state(*a) == Stream::State::Reading;
    bool bReads = Steps::state(*b) == Stream::State::Reading;
    if (aReads != bReads) return aReads;
    return record(*a).accounted > record(*b).accounted;
  });
  // Down to three quarters, so that a steady pressure does not make every batch shed.
  const size_t enough = options_.memoryBudget / 4 * 3;
  size_t count = 0;
  for (Stream* s : shedding_) {
    if (held_ <= enough) break;
    ++count;
    runStep(s, [s] { Steps::shed(*s); });
  }
  shedding_.clear();
  owner_.onShed(count);
}

void LoopCore::giveBack() {
  // After a burst the allocator keeps the memory it had, free but still the process's, which
  // a memory limit counts as used. Whether it is worth giving back is a question about the
  // whole process, whatever the loop count (one loop's share of a small budget may never
  // reach any fixed mark): one loop answers it, from what the process has resident and what
  // all the loops hold, read from their slots without a lock.
  HeldGauge* gauge = options_.gauge;
  if (gauge != nullptr) gauge->set(index_, held_, peakHeld_);
  const size_t peak = gauge != nullptr ? gauge->peaks() : peakHeld_;
  peakHeld_ = held_;
  if (index_ != 0) return;
  const size_t held = gauge != nullptr ? gauge->total() : held_;
  const size_t loops = gauge != nullptr ? gauge->loops() : 1;
  // A sixteenth of the process's budget, between 1 and 4 MiB: under a 64 MiB limit, the free
  // memory the process may keep is 2 MiB.
  const size_t budget = options_.memoryBudget * loops;
  const size_t worth = std::clamp<size_t>(budget / 16, 1 << 20, 4 << 20);
  // Only once that much has been held and let go is the footprint worth reading: a steady
  // load costs nothing here.
  peakSeen_ = std::max(peakSeen_, peak);
  if (peakSeen_ < held + worth) return;
  const size_t resident = static_cast<size_t>(anonymousResident());
  if (resident < held + worth) {
    peakSeen_ = held;  // the allocator gave it back by itself
    return;
  }
  // Memory the allocator cannot give back (a free block below one in use) stays resident:
  // try again only once more has been freed, or after a while.
  if (resident < residentAfterTrim_ + worth / 2 && now_ < trimmedAt_ + std::chrono::seconds(10))
    return;
  ::malloc_trim(0);
  residentAfterTrim_ = static_cast<size_t>(anonymousResident());
  trimmedAt_ = now_;
  peakSeen_ = held;
}

void LoopCore::add(Stream* s) {
  Steps::join(*s, *this);
  // Counted from its accept: its record and socket cost memory before its buffers do.
  Steps::Record& r = record(*s);
  if (r.accounted == 0) r.accounted = options_.costPerStream;
  held_ += r.accounted;
  r.next = streams_;
  if (streams_ != nullptr) record(*streams_).prev = s;
  streams_ = s;
  load_.fetch_add(1, std::memory_order_relaxed);
}

void LoopCore::remove(Stream* s) {
  Steps::Record& r = record(*s);
  if (r.queued) {
    for (auto* list : {&later_, &turn_})
      std::replace(list->begin(), list->end(), s, static_cast<Stream*>(nullptr));
    r.queued = false;
  }
  if (r.prev != nullptr)
    record(*r.prev).next = r.next;
  else
    streams_ = r.next;
  if (r.next != nullptr) record(*r.next).prev = r.prev;
  r.prev = r.next = nullptr;
  held_ -= r.accounted;
  load_.fetch_sub(1, std::memory_order_relaxed);
}

void LoopCore::destroy(Stream* s) {
  remove(s);
  delete s;  // closing the socket also takes it out of the epoll set
}

size_t LoopCore::load() const {
  return load_.load(std::memory_order_relaxed) +
         (incoming_.load(std::memory_order_relaxed) & ~kInboxClosed);
}

bool LoopCore::reserveIncoming() {
  size_t seen = incoming_.load(std::memory_order_relaxed);
  do {
    if (seen & kInboxClosed) return false;
  } while (!incoming_.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel));
  return true;
}

bool LoopCore::closeInbox() {
  size_t none = 0;
  return incoming_.compare_exchange_strong(none, kInboxClosed, std::memory_order_acq_rel);
}

// Only a stream that was never registered moves: no event of this loop can name it.
bool LoopCore::pass(Stream* s, LoopCore& to) {
  if (record(*s).registered || !to.reserveIncoming()) return false;
  remove(s);
  // Up to PIPE_BUF bytes, a write to a pipe is atomic: loops may pass at the same time.
  if (::write(to.inboxWrite_, &s, sizeof s) == static_cast<ssize_t>(sizeof s)) return true;
  to.incoming_.fetch_sub(1, std::memory_order_acq_rel);
  add(s);
  return false;
}

template <typename Take>
void LoopCore::takeArrivals(Take take) {
  Stream* arrived[64];
  // Stops once the pipe is empty (EAGAIN) or a read is interrupted; the pipe is watched
  // level-triggered, so what is left is reported again.
  for (ssize_t n; (n = ::read(inboxRead_, arrived, sizeof arrived)) > 0;)
    for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(Stream*)); ++i) take(arrived[i]);
}

void LoopCore::onInbox() {
  takeArrivals([this](Stream* s) {
    add(s);
    incoming_.fetch_sub(1, std::memory_order_acq_rel);
    runStep(s, [this, s] {
      Steps::moved(*s);
      if (draining_ && Steps::state(*s) != Stream::State::Closed) Steps::drain(*s);
    });
  });
}

void LoopCore::stop() {
  stopRequested_.store(true, std::memory_order_relaxed);
  wake();
}

void LoopCore::drain(Clock::time_point deadline) {
  drainDeadline_.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
  drainRequested_.store(true, std::memory_order_release);
  wake();
}

void LoopCore::wake() {
  std::uint64_t one = 1;
  // A full counter already wakes the loop, so a failed write loses nothing.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void LoopCore::onWake() {
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
}

void LoopCore::beginDrain() {
  draining_ = true;
  drainUntil_ = Clock::time_point(Clock::duration(drainDeadline_.load(std::memory_order_relaxed)));
  pauseAccepting();
  // Another loop may still take connections from the copy it holds; this one lets go of its own.
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  for (Stream* s = streams_; s != nullptr;) {
    Stream* next = record(*s).next;
    runStep(s, [s] { Steps::drain(*s); });  // may end the stream
    s = next;
  }
}

void LoopCore::pauseAccepting() {
  if (!accepting_) return;
  accepting_ = false;
  poller_.forget(listenFd_);
}

bool LoopCore::mayResumeAccepting() const {
  if (accepting_ || draining_ || listenFd_ < 0 || now_ < acceptRetryAt_) return false;
  return !budgetFull_ || !overBudget();
}

bool LoopCore::resumeAccepting() {
  if (accepting_ || listenFd_ < 0) return true;
  if (!poller_.watchListener(listenFd_, &listenFd_)) return false;
  accepting_ = true;
  if (budgetFull_) {
    budgetFull_ = false;
    owner_.onBudgetFull(false);
  }
  return true;
}

void LoopCore::acceptSome() {
  // A level-triggered listener is reported again only once every stream ready before it has
  // been: with thousands of busy connections that is one report in tens of milliseconds, and
  // one accept per report left a crowd of new connections waiting seconds in the backlog. A
  // batch per report drains it; a bound keeps a flood of connections from starving the
  // streams already served, and placement evens out what one loop took.
  // Each accept that succeeds writes the address its family has, which is all that is read of
  // it (PeerAddress::text), so the batch clears it once rather than before every accept.
  PeerAddress peer;
  for (int accepted = 0; accepting_ && accepted < kAcceptsPerReport && !failure_; ++accepted) {
    // Each new stream costs its record and socket, and may read a header's worth at once: with
    // its budget full, the loop takes no one in until it has shed (after the batch), or a crowd
    // of slow headers would push a loop a batch of them past it.
    if (overBudget()) {
      pauseAccepting();
      acceptRetryAt_ = now_;
      if (!budgetFull_) {
        budgetFull_ = true;
        owner_.onBudgetFull(true);
      }
      return;
    }
    socklen_t peerLength = sizeof peer.address;
    int fd = ::accept4(listenFd_, &peer.address.any, &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (isConnectionError(errno)) continue;
      return acceptFailed(errno);
    }
    evictionTried_ = false;
    // A loop that was waiting out a shortage and now accepts again ends the burst.
    if (acceptBackoff_.count() != 0) {
      acceptBackoff_ = std::chrono::milliseconds(0);
      owner_.onAcceptRecovered();
    }
    Stream* s = nullptr;
    try {
      s = owner_.makeStream(self_, fd, peer);
    } catch (const std::bad_alloc&) {
      ::close(fd);
      owner_.onOutOfMemory();
      continue;
    }
    add(s);
    start(s);
  }
}

void LoopCore::acceptFailed(int error) {
  if (!isResourceShortage(error)) {
    failure_ = Error{"accept " + options_.listenerName + ": " + std::strerror(error)};
    return;
  }
  // Out of descriptors, idle connections make way for new clients, the longest idle first, as
  // soon as the batch is done (a later event of it may be theirs); when there are none, the
  // loop waits for descriptors or memory to free up, without spinning.
  pauseAccepting();
  if ((error == EMFILE || error == ENFILE) && !evictionTried_) {
    evictionDue_ = true;
    acceptRetryAt_ = now_;
    return;
  }
  evictionTried_ = false;
  acceptBackoff_ =
      acceptBackoff_.count() == 0 ? kFirstBackoff : std::min(acceptBackoff_ * 2, kLastBackoff);
  owner_.onAcceptShortage(error);
  pauseAccepting();
  acceptRetryAt_ = now_ + acceptBackoff_;
}

void LoopCore::evictIdle() {
  evictionDue_ = false;
  shedding_.clear();
  for (Stream* s = streams_; s != nullptr; s = record(*s).next)
    if (Steps::idleSince(*s) != Clock::time_point::max() && s->idle() && Steps::betweenMessages(*s))
      shedding_.push_back(s);
  const size_t count = std::min(kEvictionsPerShortage, shedding_.size());
  std::partial_sort(
      shedding_.begin(), shedding_.begin() + static_cast<std::ptrdiff_t>(count), shedding_.end(),
      [](const Stream* a, const Stream* b) { return Steps::idleSince(*a) < Steps::idleSince(*b); });
  for (size_t i = 0; i < count; ++i) {
    Stream* s = shedding_[i];
    runStep(s, [s] { s->close(); });
  }
  shedding_.clear();
  // None to close: the next shortage backs off instead.
  evictionTried_ = count == 0;
  if (count > 0) owner_.onIdleEvicted(count);
}

void LoopCore::sweep(Clock::time_point now) {
  bool outOfTime = draining_ && now >= drainUntil_;
  for (Stream* s = streams_; s != nullptr;) {
    Stream* next = record(*s).next;
    if (outOfTime) {
      s->abandon();
      settle(s);
    } else if (Steps::expired(*s, now)) {
      runStep(s, [s] { Steps::expire(*s); });
    }
    s = next;
  }
  giveBack();
  nextSweep_ = now + options_.sweepInterval;
}

EventLoop::EventLoop(unsigned index, LoopOptions options, LoopOwner& owner)
    : core_(std::make_unique<LoopCore>(*this, index, std::move(options), owner)) {}
EventLoop::~EventLoop() = default;
Result<void> EventLoop::ready() const { return core_->ready(); }
Result<void> EventLoop::listenOn(int fd) { return core_->listenOn(fd); }
void EventLoop::setMemoryBudget(size_t budget) { core_->setMemoryBudget(budget); }
Result<void> EventLoop::run() { return core_->run(); }
void EventLoop::stop() { core_->stop(); }
void EventLoop::drain(Clock::time_point deadline) { core_->drain(deadline); }
size_t EventLoop::load() const { return core_->load(); }
Clock::time_point EventLoop::now() const { return core_->now(); }
unsigned EventLoop::index() const { return core_->index(); }
const LoopOptions& EventLoop::options() const { return core_->options(); }
