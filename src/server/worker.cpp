#include "worker.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "log.hpp"
#include "session.hpp"

namespace {

bool isResourceShortage(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

// accept(2) reports errors of the connection being accepted; they say nothing of the listener.
bool isConnectionError(int e) {
  switch (e) {
    case ECONNABORTED: case EINTR: case EPROTO: case EPERM: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
    case ETIMEDOUT: case ECONNRESET:
      return true;
    default:
      return false;
  }
}

constexpr std::chrono::milliseconds kFirstBackoff{5};
constexpr std::chrono::milliseconds kLastBackoff{1000};
// New connections taken per report of the listener. Taking one and going back to the loop's
// own work lets the kernel wake another, idle loop for the next arrival, so a crowd spreads
// over the loops without being handed over.
constexpr int kAcceptsPerWake = 1;
constexpr int kEventsPerWait = 256;

Clock::duration sweepIntervalFor(const ServerOptions& o) {
  auto shortest = std::min({o.headerTimeout, o.idleTimeout, o.writeTimeout, o.lingerTimeout});
  return std::clamp<Clock::duration>(shortest / 4, std::chrono::milliseconds(10),
                                     std::chrono::seconds(1));
}

std::string systemError(const char* what, int e) { return std::string(what) + ": " + std::strerror(e); }

}  // namespace

Worker::Worker(ServerShared& shared, int listenFd)
    : shared_(shared),
      listenFd_(listenFd),
      sweepInterval_(sweepIntervalFor(shared.options)),
      // Room for a whole header held over from earlier reads, and a full read after it.
      readBufferSize_(shared.options.limits.maxHeaderBytes + 64 * 1024),
      readBuffer_(new char[readBufferSize_]) {
  setupError_ = setUp();
}

std::optional<Error> Worker::setUp() {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) return Error{systemError("epoll_create1", errno)};
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) return Error{systemError("eventfd", errno)};
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &wakeFd_;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0)
    return Error{systemError("epoll_ctl", errno)};
  int inbox[2];
  if (::pipe2(inbox, O_NONBLOCK | O_CLOEXEC) != 0) return Error{systemError("pipe2", errno)};
  inboxRead_ = inbox[0];
  inboxWrite_ = inbox[1];
  ev.data.ptr = &inboxRead_;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, inboxRead_, &ev) != 0)
    return Error{systemError("epoll_ctl", errno)};
  if (!resumeAccepting()) return Error{systemError("epoll_ctl", errno)};
  return std::nullopt;
}

Worker::~Worker() {
  while (sessions_ != nullptr) {
    Session* s = sessions_;
    remove(s);
    delete s;
  }
  // Connections handed over after this loop stopped.
  if (inboxRead_ >= 0) takeArrivals([](Session* s) { delete s; });
  for (int fd : {listenFd_, inboxRead_, inboxWrite_, wakeFd_, epollFd_})
    if (fd >= 0) ::close(fd);
}

void Worker::run() {
  epoll_event events[kEventsPerWait];
  nextSweep_ = Clock::now() + sweepInterval_;
  while (!stopRequested_.load(std::memory_order_relaxed)) {
    int n = ::epoll_wait(epollFd_, events, kEventsPerWait, waitTimeout(Clock::now()));
    if (n < 0 && errno != EINTR) return shared_.fail(Error{systemError("epoll_wait", errno)});
    for (int i = 0; i < n; ++i) dispatch(events[i].data.ptr, events[i].events);
    if (!later_.empty()) takeTurns();
    auto now = Clock::now();
    // Ending connections waits until the batch is done: a later event of it may be theirs.
    if (!draining_ && drainRequested_.load(std::memory_order_acquire)) beginDrain();
    if (now >= nextSweep_) sweep(now);
    if (!accepting_ && !draining_ && now >= acceptRetryAt_ && !resumeAccepting())
      return shared_.fail(Error{systemError("listen: epoll_ctl", errno)});
    if (draining_ && sessions_ == nullptr) return;
  }
}

int Worker::waitTimeout(Clock::time_point now) const {
  if (!later_.empty()) return 0;
  Clock::time_point next = nextSweep_;
  if (!accepting_ && !draining_) next = std::min(next, acceptRetryAt_);
  if (next <= now) return 0;
  // Round up, so the loop does not wake a little early and spin until the moment comes.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
}

void Worker::dispatch(void* tag, std::uint32_t events) {
  if (tag == &listenFd_) return acceptSome();
  if (tag == &wakeFd_) return onWake();
  if (tag == &inboxRead_) return onInbox();
  static_cast<Session*>(tag)->onEvents(events);
}

void Worker::stop() {
  stopRequested_.store(true, std::memory_order_relaxed);
  wake();
}

void Worker::requestDrain(Clock::time_point deadline) {
  drainDeadline_.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
  drainRequested_.store(true, std::memory_order_release);
  wake();
}

void Worker::wake() {
  std::uint64_t one = 1;
  // A full counter already wakes the loop, so a failed write loses nothing.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void Worker::onWake() {
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
}

bool Worker::watch(int fd, Session* s, bool writes, bool again) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (writes ? EPOLLOUT : 0u);
  ev.data.ptr = s;
  return ::epoll_ctl(epollFd_, again ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Worker::later(Session* s) {
  if (s->queued) return;
  s->queued = true;
  later_.push_back(s);
}

void Worker::takeTurns() {
  turn_.swap(later_);
  for (Session*& s : turn_) {
    if (s == nullptr) continue;
    Session* session = std::exchange(s, nullptr);
    session->queued = false;
    session->onEvents(0);  // may end the session, or queue it again
  }
  turn_.clear();
}

void Worker::add(Session* s) {
  s->next = sessions_;
  if (sessions_ != nullptr) sessions_->prev = s;
  sessions_ = s;
  load_.fetch_add(1, std::memory_order_relaxed);
}

void Worker::remove(Session* s) {
  if (s->queued) {
    for (auto* list : {&later_, &turn_})
      std::replace(list->begin(), list->end(), s, static_cast<Session*>(nullptr));
    s->queued = false;
  }
  if (s->prev != nullptr) s->prev->next = s->next;
  else sessions_ = s->next;
  if (s->next != nullptr) s->next->prev = s->prev;
  s->prev = s->next = nullptr;
  load_.fetch_sub(1, std::memory_order_relaxed);
}

Worker* Worker::lightest() {
  Worker* best = nullptr;
  size_t mine = load();
  size_t least = mine;
  for (Worker* w : shared_.workers) {
    size_t n = w->load();
    if (n < least) {
      least = n;
      best = w;
    }
  }
  // A difference of one is as even as an odd count gets; moving it would only move it back.
  return best != nullptr && least + 1 < mine ? best : nullptr;
}

bool Worker::handOff(Session* s) {
  if (draining_) return false;
  Worker* other = lightest();
  if (other == nullptr) return false;
  remove(s);
  other->incoming_.fetch_add(1, std::memory_order_relaxed);
  // Up to PIPE_BUF bytes, a write to a pipe is atomic: loops may hand over at the same time.
  if (::write(other->inboxWrite_, &s, sizeof s) == static_cast<ssize_t>(sizeof s)) return true;
  other->incoming_.fetch_sub(1, std::memory_order_relaxed);
  add(s);
  return false;
}

void Worker::onInbox() {
  takeArrivals([this](Session* s) {
    add(s);
    incoming_.fetch_sub(1, std::memory_order_relaxed);
    s->adopted(*this);  // may end the session
  });
}

void Worker::beginDrain() {
  draining_ = true;
  drainUntil_ = Clock::time_point(Clock::duration(drainDeadline_.load(std::memory_order_relaxed)));
  pauseAccepting();
  // Another loop may still take connections from the copy it holds; this one lets go of its own.
  ::close(listenFd_);
  listenFd_ = -1;
  for (Session* s = sessions_; s != nullptr;) {
    Session* next = s->next;
    s->drain();  // may end the session
    s = next;
  }
}

void Worker::pauseAccepting() {
  if (!accepting_) return;
  accepting_ = false;
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
}

bool Worker::resumeAccepting() {
  if (accepting_ || listenFd_ < 0) return true;
  epoll_event ev{};
  // Every loop watches the same listening socket; EPOLLEXCLUSIVE wakes one of them per
  // arrival instead of all.
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = &listenFd_;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev) != 0) return false;
  accepting_ = true;
  return true;
}

void Worker::acceptSome() {
  for (int i = 0; i < kAcceptsPerWake && accepting_; ++i) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (isConnectionError(errno)) continue;
      return acceptFailed(errno);
    }
    // A thread that was waiting out a shortage and now accepts again ends the burst.
    if (acceptBackoff_.count() != 0) {
      shared_.acceptTroubleLogged.store(false, std::memory_order_relaxed);
      acceptBackoff_ = std::chrono::milliseconds(0);
    }
    auto* session = new Session(*this, fd);
    add(session);
    session->start();  // may end the session
  }
}

void Worker::acceptFailed(int error) {
  if (!isResourceShortage(error)) {
    return shared_.fail(Error{"accept tcp :" + std::to_string(shared_.options.port) + ": " +
                              std::strerror(error)});
  }
  // Wait for descriptors or memory to free up, without spinning and without flooding the log.
  acceptBackoff_ = acceptBackoff_.count() == 0 ? kFirstBackoff
                                               : std::min(acceptBackoff_ * 2, kLastBackoff);
  if (shouldLogAcceptTrouble())
    logLine(std::string("http: accept error: ") + std::strerror(error) +
            "; retrying with a back-off of up to 1s");
  pauseAccepting();
  acceptRetryAt_ = Clock::now() + acceptBackoff_;
}

bool Worker::shouldLogAcceptTrouble() {
  // One line per burst, whichever thread meets it first, and never more than one a second.
  auto now = Clock::now().time_since_epoch().count();
  auto last = shared_.acceptTroubleLoggedAt.load(std::memory_order_relaxed);
  if (now - last < std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count())
    return false;
  if (shared_.acceptTroubleLogged.exchange(true, std::memory_order_relaxed)) return false;
  shared_.acceptTroubleLoggedAt.store(now, std::memory_order_relaxed);
  return true;
}

void Worker::sweep(Clock::time_point now) {
  bool outOfTime = draining_ && now >= drainUntil_;
  for (Session* s = sessions_; s != nullptr;) {
    Session* next = s->next;
    if (outOfTime || s->expired(now)) s->abort();  // ends the session
    s = next;
  }
  nextSweep_ = now + sweepInterval_;
}
