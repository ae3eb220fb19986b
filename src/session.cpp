#include "session.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <cstring>

#include "log.hpp"

namespace {

bool isResourceShortage(const boost::system::error_code& ec) {
  int e = ec.value();
  return ec.category() == boost::system::system_category() &&
         (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM);
}

// accept(2) reports errors of the connection being accepted; they say nothing of the listener.
bool isConnectionError(const boost::system::error_code& ec) {
  if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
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

Clock::duration sweepIntervalFor(const ServerOptions& o) {
  auto shortest = std::min({o.headerTimeout, o.idleTimeout, o.writeTimeout, o.lingerTimeout});
  return std::clamp<Clock::duration>(shortest / 4, std::chrono::milliseconds(10),
                                     std::chrono::seconds(1));
}

}  // namespace

Worker::Worker(ServerShared& shared, int listenFd, tcp protocol)
    : shared_(shared),
      acceptor_(context_),
      acceptRetry_(context_),
      sweepTimer_(context_),
      sweepInterval_(sweepIntervalFor(shared.options)),
      // Room for a whole header held over from earlier reads, and a full read after it.
      readBufferSize_(shared.options.limits.maxHeaderBytes + 64 * 1024),
      readBuffer_(new char[readBufferSize_]) {
  boost::system::error_code ec;
  acceptor_.assign(protocol, listenFd, ec);
  if (ec) shared_.fail(Error{"listen: " + ec.message()});
}

Worker::~Worker() {
  while (sessions_ != nullptr) {
    Session* s = sessions_;
    remove(s);
    delete s;
  }
}

void Worker::run() {
  accept();
  sweep();
  context_.run();
}

void Worker::add(Session* s) {
  s->next = sessions_;
  if (sessions_ != nullptr) sessions_->prev = s;
  sessions_ = s;
}

void Worker::remove(Session* s) {
  if (s->prev != nullptr) s->prev->next = s->next;
  else sessions_ = s->next;
  if (s->next != nullptr) s->next->prev = s->prev;
  s->prev = s->next = nullptr;
  if (draining_ && sessions_ == nullptr) context_.stop();
}

void Worker::beginDrain(Clock::time_point deadline) {
  draining_ = true;
  drainDeadline_ = deadline;
  boost::system::error_code ec;
  acceptor_.close(ec);
  acceptRetry_.cancel();
  if (sessions_ == nullptr) return context_.stop();
  for (Session* s = sessions_; s != nullptr;) {
    Session* next = s->next;
    s->drain();
    s = next;
  }
}

void Worker::accept() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void Worker::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted) return;
  if (!ec) {
    // A thread that was waiting out a shortage and now accepts again ends the burst.
    if (acceptBackoff_.count() != 0) shared_.acceptTroubleLogged.store(false, std::memory_order_relaxed);
    acceptBackoff_ = std::chrono::milliseconds(0);
    auto* session = new Session(*this, std::move(socket));
    add(session);
    session->start();
    accept();
    return;
  }
  if (isConnectionError(ec)) {
    accept();
    return;
  }
  if (isResourceShortage(ec)) {
    // Wait for descriptors or memory to free up, without spinning and without flooding the log.
    acceptBackoff_ = acceptBackoff_.count() == 0 ? kFirstBackoff
                                                 : std::min(acceptBackoff_ * 2, kLastBackoff);
    if (shouldLogAcceptTrouble())
      logLine("http: accept error: " + ec.message() + "; retrying with a back-off of up to 1s");
    acceptRetry_.expires_after(acceptBackoff_);
    acceptRetry_.async_wait([this](const boost::system::error_code& timerEc) {
      if (!timerEc) accept();
    });
    return;
  }
  shared_.fail(Error{"accept tcp :" + std::to_string(shared_.options.port) + ": " + ec.message()});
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

void Worker::sweep() {
  auto now = Clock::now();
  bool outOfTime = draining_ && now >= drainDeadline_;
  for (Session* s = sessions_; s != nullptr; s = s->next)
    if (outOfTime || s->expired(now)) s->abort();
  sweepTimer_.expires_after(sweepInterval_);
  sweepTimer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) sweep();
  });
}

Session::Session(Worker& worker, tcp::socket socket)
    : worker_(worker),
      socket_(std::move(socket)),
      http_(*worker.shared().handler, *this, worker.shared().options.limits),
      deadline_(Clock::now() + worker.shared().options.headerTimeout) {}

void Session::start() {
  boost::system::error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  if (!ec) socket_.non_blocking(true, ec);
  if (ec) return finish();
  // A client's first request usually arrives with its connection: read at once rather than
  // arm a wait first.
  onReadable({});
}

std::string Session::peerAddress() const {
  boost::system::error_code ec;
  tcp::endpoint peer = socket_.remote_endpoint(ec);
  if (ec) return "unknown peer";
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  std::string text = address.to_string();
  if (address.is_v6()) text = "[" + text + "]";
  return text + ":" + std::to_string(peer.port());
}

bool Session::expired(Clock::time_point now) {
  if (now < deadline_) return false;
  if (state_ != State::Lingering) return true;
  // Closing a socket whose answer still sits in the kernel may turn into a reset that loses
  // it: linger on while the client keeps taking it.
  int unsent = 0;
  if (::ioctl(socket_.native_handle(), SIOCOUTQ, &unsent) != 0 || unsent == 0 ||
      unsent == unsentInKernel_)
    return true;
  unsentInKernel_ = unsent;
  deadline_ = now + worker_.shared().options.lingerTimeout;
  return false;
}

void Session::abort() {
  boost::system::error_code ec;
  socket_.close(ec);  // The pending operation now completes with an error and ends the session.
}

bool Session::idle() const {
  return state_ == State::Reading && !http_.inRequest() && pending_.empty() && !moreToServe_;
}

void Session::drain() {
  draining_ = true;
  http_.closeAfterCurrent();
  if (idle()) abort();
}

void Session::waitReadable() {
  // An idle connection holds no read buffer: it waits for input, then borrows its thread's.
  socket_.async_wait(tcp::socket::wait_read,
                     [this](const boost::system::error_code& ec) { onReadable(ec); });
}

void Session::onReadable(const boost::system::error_code& ec) {
  if (ec) return finish();
  if (state_ == State::Lingering) return discardInput();
  char* buffer = worker_.readBuffer();
  size_t held = pending_.size();
  std::memcpy(buffer, pending_.data(), held);
  boost::system::error_code readEc;
  size_t n = socket_.read_some(asio::buffer(buffer + held, worker_.readBufferSize() - held), readEc);
  if (readEc == asio::error::would_block) return waitReadable();
  if (readEc) return finish();  // The client closed or reset; nothing is owed to it.
  serve(buffer, held + n);
}

void Session::serve(char* data, size_t size) {
  std::string& out = worker_.output();
  out.clear();
  HttpConnection::Progress progress = http_.consume(data, size, out);
  closeAfterWrite_ = progress.close;
  moreToServe_ = progress.outputFull;
  if (progress.close) {
    pending_.clear();
  } else if (progress.consumed == size) {
    if (pending_.capacity() > 0) pending_ = std::string();  // Idle connections hold no buffer.
  } else {
    pending_.assign(data + progress.consumed, size - progress.consumed);
  }

  const ServerOptions& o = worker_.shared().options;
  auto now = Clock::now();
  bool inRequest = http_.inRequest() || !pending_.empty();
  if (!inRequest) deadline_ = now + o.idleTimeout;
  else if (!wasInRequest_ || http_.inBody()) deadline_ = now + o.headerTimeout;
  wasInRequest_ = inRequest;

  if (!out.empty()) return send(out);
  afterWrite();
}

void Session::send(const std::string& out) {
  boost::system::error_code ec;
  size_t n = socket_.write_some(asio::buffer(out), ec);
  if (ec == asio::error::would_block) n = 0;
  else if (ec) return finish();
  if (n == out.size()) return afterWrite();
  // The client is not reading fast enough: keep what is left and stop reading until it is out.
  unsent_.assign(out.data() + n, out.size() - n);
  unsentOffset_ = 0;
  state_ = State::Writing;
  deadline_ = Clock::now() + worker_.shared().options.writeTimeout;
  writeRest();
}

void Session::writeRest() {
  socket_.async_write_some(
      asio::buffer(unsent_.data() + unsentOffset_, unsent_.size() - unsentOffset_),
      [this](const boost::system::error_code& ec, size_t n) {
        if (ec) return finish();
        unsentOffset_ += n;
        deadline_ = Clock::now() + worker_.shared().options.writeTimeout;
        if (unsentOffset_ < unsent_.size()) return writeRest();
        unsent_ = std::string();
        state_ = State::Reading;
        afterWrite();
      });
}

void Session::afterWrite() {
  if (closeAfterWrite_ || (draining_ && idle())) return lingerClose();
  if (moreToServe_) {
    std::string rest = std::move(pending_);
    pending_ = std::string();
    std::memcpy(worker_.readBuffer(), rest.data(), rest.size());
    return serve(worker_.readBuffer(), rest.size());
  }
  waitReadable();
}

void Session::lingerClose() {
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return finish();
  state_ = State::Lingering;
  deadline_ = Clock::now() + worker_.shared().options.lingerTimeout;
  waitReadable();
}

void Session::discardInput() {
  // Read and drop what the client still sends until it closes, the limit, or the deadline.
  for (;;) {
    boost::system::error_code ec;
    size_t n = socket_.read_some(asio::buffer(worker_.readBuffer(), worker_.readBufferSize()), ec);
    if (ec == asio::error::would_block) return waitReadable();
    drained_ += n;
    if (ec || drained_ > worker_.shared().options.limits.maxDiscardedBody) return finish();
  }
}

void Session::finish() {
  worker_.remove(this);
  delete this;
}
