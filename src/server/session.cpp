#include "session.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Reads one connection may make before the others get their turn, so a client that never
// stops sending cannot hold its thread.
constexpr int kReadsPerTurn = 4;

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

}  // namespace

Session::Session(Worker& worker, int fd)
    : worker_(&worker),
      fd_(fd),
      http_(*worker.shared().handler, *this, worker.shared().options.limits),
      deadline_(Clock::now() + worker.shared().options.headerTimeout) {}

Session::~Session() { ::close(fd_); }

void Session::start() {
  // A client's first request usually arrives with its connection: read at once rather than
  // wait to be told.
  advance();
  settle();
}

void Session::onEvents(std::uint32_t events) {
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
  advance();
  settle();
}

void Session::adopted(Worker& worker) {
  worker_ = &worker;
  adopted_ = true;
  if (worker.draining()) {
    draining_ = true;
    http_.closeAfterCurrent();
    if (idle()) state_ = State::Closed;
  }
  settle();
}

void Session::abort() {
  state_ = State::Closed;
  settle();
}

void Session::drain() {
  draining_ = true;
  http_.closeAfterCurrent();
  if (idle()) abort();
}

std::string Session::peerAddress() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return "unknown peer";
  char text[INET6_ADDRSTRLEN] = {};
  bool bracketed = false;
  std::uint16_t port = 0;
  if (storage.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
  } else if (storage.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
    port = ntohs(a.sin6_port);
    // The dual-stack listener sees IPv4 clients as mapped addresses; log them as IPv4.
    bracketed = !IN6_IS_ADDR_V4MAPPED(&a.sin6_addr);
    if (bracketed) ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    else ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof text);
  } else {
    return "unknown peer";
  }
  std::string address;
  if (bracketed) address += '[';
  address += text;
  if (bracketed) address += ']';
  address += ':';
  address += std::to_string(port);
  return address;
}

bool Session::expired(Clock::time_point now) {
  if (now < deadline_) return false;
  if (state_ != State::Lingering) return true;
  // Closing a socket whose answer still sits in the kernel may turn into a reset that loses
  // it: linger on while the client keeps taking it.
  int unsent = 0;
  if (::ioctl(fd_, SIOCOUTQ, &unsent) != 0 || unsent == 0 || unsent == unsentInKernel_) return true;
  unsentInKernel_ = unsent;
  deadline_ = now + worker_->shared().options.lingerTimeout;
  return false;
}

bool Session::idle() const {
  return state_ == State::Reading && !http_.inRequest() && pending_.empty() && !moreToServe_;
}

void Session::socketError(bool& ready) {
  // Would block: wait to be told. Interrupted: the caller's loop tries again. Else: gone.
  if (wouldBlock(errno)) ready = false;
  else if (errno != EINTR) state_ = State::Closed;
}

void Session::advance() {
  for (int reads = 0;;) {
    switch (state_) {
      case State::Reading:
        if (!moreToServe_ && !readable_) return;
        if (reads++ == kReadsPerTurn) return worker_->later(this);
        readAndServe();
        break;
      case State::Writing:
        if (!writable_) return;
        writeRest();
        break;
      case State::Lingering:
        if (!readable_) return;
        if (reads++ == kReadsPerTurn) return worker_->later(this);
        discardInput();
        break;
      case State::Closed:
        return;
    }
  }
}

void Session::settle() {
  // A new keep-alive connection settles with the loop that has the fewest, once.
  if (!watched_ && !adopted_ && !queued && state_ == State::Reading && worker_->handOff(this))
    return;
  if (state_ != State::Closed) {
    // Registered once, edge-triggered; room to write is only watched for once a write has
    // come up short.
    bool writes = watchingWrites_ || state_ == State::Writing;
    if (watched_ && writes == watchingWrites_) return;
    if (worker_->watch(fd_, this, writes, watched_)) {
      watched_ = true;
      watchingWrites_ = writes;
      return;
    }
  }
  worker_->remove(this);
  delete this;
}

void Session::readAndServe() {
  char* buffer = worker_->readBuffer();
  size_t size = pending_.size();
  std::memcpy(buffer, pending_.data(), size);
  if (moreToServe_) {
    moreToServe_ = false;
    return serve(buffer, size);
  }
  size_t room = worker_->readBufferSize() - size;
  ssize_t n = ::recv(fd_, buffer + size, room, 0);
  if (n < 0) return socketError(readable_);
  // The client closed or reset; nothing is owed to it.
  if (n == 0) return void(state_ = State::Closed);
  // A short read took all the kernel had; more input will be reported.
  if (static_cast<size_t>(n) < room) readable_ = false;
  serve(buffer, size + static_cast<size_t>(n));
}

void Session::serve(char* data, size_t size) {
  std::string& out = worker_->output();
  out.clear();
  HttpConnection::Progress progress = http_.consume(data, size, out);
  closeAfterWrite_ = progress.close;
  clientDone_ = progress.clientDone && progress.consumed == size && !readable_;
  moreToServe_ = progress.outputFull;
  if (progress.close) {
    pending_.clear();
  } else if (progress.consumed == size) {
    if (pending_.capacity() > 0) pending_ = std::string();  // Idle connections hold no buffer.
  } else {
    pending_.assign(data + progress.consumed, size - progress.consumed);
  }

  const ServerOptions& o = worker_->shared().options;
  auto now = Clock::now();
  bool inRequest = http_.inRequest() || !pending_.empty();
  if (!inRequest) deadline_ = now + o.idleTimeout;
  else if (!wasInRequest_ || http_.inBody()) deadline_ = now + o.headerTimeout;
  wasInRequest_ = inRequest;

  if (!out.empty()) return send(out);
  afterWrite();
}

void Session::send(const std::string& out) {
  // Nagle's algorithm would hold a later answer until the client acknowledges the one
  // before. A connection's only answer, sent whole before closing, never meets it, and
  // skips the call.
  if (!noDelay_ && !closeAfterWrite_ && !setNoDelay()) return void(state_ = State::Closed);
  ssize_t n = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
  bool interrupted = n < 0 && errno == EINTR;
  if (n < 0) {
    if (!wouldBlock(errno) && !interrupted) return void(state_ = State::Closed);
    n = 0;
  }
  if (static_cast<size_t>(n) == out.size()) return afterWrite();
  // The client is not reading fast enough: keep what is left and stop reading until it is out.
  if (!noDelay_ && !setNoDelay()) return void(state_ = State::Closed);
  unsent_.assign(out.data() + n, out.size() - static_cast<size_t>(n));
  unsentOffset_ = 0;
  state_ = State::Writing;
  writable_ = interrupted;
  deadline_ = Clock::now() + worker_->shared().options.writeTimeout;
}

bool Session::setNoDelay() {
  int on = 1;
  noDelay_ = ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
  return noDelay_;
}

void Session::writeRest() {
  ssize_t n = ::send(fd_, unsent_.data() + unsentOffset_, unsent_.size() - unsentOffset_,
                     MSG_NOSIGNAL);
  if (n < 0) return socketError(writable_);
  unsentOffset_ += static_cast<size_t>(n);
  deadline_ = Clock::now() + worker_->shared().options.writeTimeout;
  // A short write filled the socket's buffer; room will be reported.
  if (unsentOffset_ < unsent_.size()) return void(writable_ = false);
  unsent_ = std::string();
  state_ = State::Reading;
  afterWrite();
}

void Session::afterWrite() {
  // Input that arrived while a slow answer went out still needs the lingering close.
  if (closeAfterWrite_ && clientDone_ && !readable_) return void(state_ = State::Closed);
  if (closeAfterWrite_ || (draining_ && idle())) lingerClose();
}

void Session::lingerClose() {
  if (::shutdown(fd_, SHUT_WR) != 0) return void(state_ = State::Closed);
  state_ = State::Lingering;
  deadline_ = Clock::now() + worker_->shared().options.lingerTimeout;
}

void Session::discardInput() {
  // Read and drop what the client still sends until it closes, the limit, or the deadline.
  ssize_t n = ::recv(fd_, worker_->readBuffer(), worker_->readBufferSize(), 0);
  if (n < 0) return socketError(readable_);
  drained_ += static_cast<size_t>(n);
  if (n == 0 || drained_ > worker_->shared().options.limits.maxDiscardedBody)
    return void(state_ = State::Closed);
  if (static_cast<size_t>(n) < worker_->readBufferSize()) readable_ = false;
}
