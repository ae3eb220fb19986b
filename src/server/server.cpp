#include "server.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>

#include "cpu_count.hpp"
#include "worker.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Descriptors are the server's capacity: use all the hard limit allows.
void raiseOpenFilesLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

class Server::Impl {
 public:
  Impl(Handler handler, ServerOptions options) : handler_(std::move(handler)) {
    shared_.handler = &handler_;
    shared_.options = options;
    shared_.fail = [this](Error e) { fail(std::move(e)); };
  }

  std::optional<Error> listen();
  std::optional<Error> serve();
  void stop();
  std::uint16_t port() const { return port_; }
  int stopSignal() const { return stopSignal_; }

 private:
  void fail(Error e) {
    {
      std::lock_guard<std::mutex> lock(failureMutex_);  // Only when the listener fails.
      if (!failure_) failure_ = std::move(e);
    }
    stop();
  }

  Handler handler_;
  ServerShared shared_;
  asio::io_context bindContext_;
  tcp::acceptor listener_{bindContext_};
  std::uint16_t port_ = 0;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::mutex failureMutex_;
  std::optional<Error> failure_;
  int stopSignal_ = 0;
};

std::optional<Error> Server::Impl::listen() {
  std::signal(SIGPIPE, SIG_IGN);  // A client gone mid-answer must be an error, not a signal.
  raiseOpenFilesLimit();
  const std::string prefix = "listen tcp :" + std::to_string(shared_.options.port) + ": ";
  boost::system::error_code ec;
  // One dual-stack socket serves IPv6 and IPv4; without IPv6 in the kernel, IPv4 alone.
  tcp::endpoint endpoint(tcp::v6(), shared_.options.port);
  listener_.open(tcp::v6(), ec);
  if (!ec) listener_.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    listener_.close(ec);
    endpoint = tcp::endpoint(tcp::v4(), shared_.options.port);
    listener_.open(tcp::v4(), ec);
  }
  if (ec) return Error{prefix + "socket: " + ec.message()};
  // SO_REUSEADDR only lets a restart bind past TIME_WAIT; without SO_REUSEPORT a second copy of
  // the server cannot share a port another listener holds.
  listener_.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return Error{prefix + "setsockopt: " + ec.message()};
  listener_.bind(endpoint, ec);
  if (ec) return Error{prefix + "bind: " + ec.message()};
  listener_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{prefix + "listen: " + ec.message()};
  listener_.non_blocking(true, ec);
  if (ec) return Error{prefix + "listen: " + ec.message()};
  port_ = listener_.local_endpoint().port();

  unsigned threads = shared_.options.threads ? shared_.options.threads : usableCpuCount();
  for (unsigned i = 0; i < threads; ++i) {
    // Each loop watches its own copy of the listening socket, so accepting takes no lock:
    // whichever loop the kernel wakes takes the next connection.
    int fd = ::dup(listener_.native_handle());
    if (fd < 0) return Error{prefix + "dup: " + std::strerror(errno)};
    workers_.push_back(std::make_unique<Worker>(shared_, fd));
    if (auto e = workers_.back()->ready()) return Error{prefix + e->message};
  }
  for (auto& w : workers_) shared_.workers.push_back(w.get());
  // The loops hold their own copies: this one would keep the port open after they let go.
  listener_.close(ec);
  std::lock_guard<std::mutex> lock(failureMutex_);
  if (failure_) return failure_;
  return std::nullopt;
}

std::optional<Error> Server::Impl::serve() {
  if (workers_.empty()) return Error{"serve: the server is not listening"};
  // The event loops run on threads of their own; this one waits for the stop signals and
  // for the loops to end.
  asio::io_context signalContext(1);
  auto work = asio::make_work_guard(signalContext);
  asio::signal_set signals(signalContext, SIGTERM, SIGINT);
  signals.async_wait([this](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    stopSignal_ = signal;
    auto deadline = Clock::now() + shared_.options.drainTimeout;
    for (auto& w : workers_) w->requestDrain(deadline);
  });
  std::atomic<size_t> running{workers_.size()};
  std::vector<std::thread> threads;
  for (auto& w : workers_) {
    threads.emplace_back([&, worker = w.get()] {
      worker->run();
      if (running.fetch_sub(1) == 1) signalContext.stop();
    });
  }
  signalContext.run();
  for (std::thread& t : threads) t.join();
  std::lock_guard<std::mutex> lock(failureMutex_);
  return failure_;
}

void Server::Impl::stop() {
  for (auto& w : workers_) w->stop();
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}
Server::~Server() = default;
std::optional<Error> Server::listen() { return impl_->listen(); }
std::uint16_t Server::port() const { return impl_->port(); }
std::optional<Error> Server::serve() { return impl_->serve(); }
void Server::stop() { impl_->stop(); }
int Server::stopSignal() const { return impl_->stopSignal(); }
