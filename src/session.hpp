#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "http_connection.hpp"
#include "server.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

class Session;

// What the threads of one server share: read-only settings, and the few flags that let one
// thread's failure or one burst of accept errors be reported once.
struct ServerShared {
  const Handler* handler = nullptr;
  ServerOptions options;
  std::atomic<bool> acceptTroubleLogged{false};
  std::atomic<Clock::rep> acceptTroubleLoggedAt{0};
  std::function<void(Error)> fail;
};

// One thread's event loop and everything it owns: its acceptor (on its own copy of the
// listening descriptor), its connections, the buffers they borrow while they are busy, and
// the periodic sweep that enforces their deadlines.
class Worker {
 public:
  Worker(ServerShared& shared, int listenFd, tcp protocol);
  ~Worker();

  void run();
  void stop() { context_.stop(); }

  asio::io_context& context() { return context_; }
  const ServerShared& shared() const { return shared_; }
  char* readBuffer() { return readBuffer_.get(); }
  size_t readBufferSize() const { return readBufferSize_; }
  std::string& output() { return output_; }

  void add(Session* s);
  void remove(Session* s);

  // Stops accepting, closes idle connections and lets the others finish their current
  // request until `deadline`; the loop ends when no connection is left.
  void beginDrain(Clock::time_point deadline);

 private:
  void accept();
  void onAccept(const boost::system::error_code& ec, tcp::socket socket);
  void sweep();
  bool shouldLogAcceptTrouble();

  ServerShared& shared_;
  // Each socket, timer and acceptor of a loop is only ever used from that loop's thread, so
  // the reactor can skip its per-descriptor locking; posting between loops stays safe.
  asio::io_context context_{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  tcp::acceptor acceptor_;
  asio::steady_timer acceptRetry_;
  asio::steady_timer sweepTimer_;
  Clock::duration sweepInterval_;
  std::chrono::milliseconds acceptBackoff_{0};
  size_t readBufferSize_;
  std::unique_ptr<char[]> readBuffer_;
  std::string output_;
  Session* sessions_ = nullptr;  // intrusive list of the connections this thread serves
  bool draining_ = false;
  Clock::time_point drainDeadline_;
};

// One connection. It always has exactly one asynchronous operation pending (a wait for
// input, a write, or the wait of a lingering close), and ends itself when that operation
// fails; the sweep ends a session by closing its socket.
class Session final : public PeerInfo {
 public:
  Session(Worker& worker, tcp::socket socket);

  void start();
  std::string peerAddress() const override;

  bool expired(Clock::time_point now);
  void abort();
  // Closes the connection now if it is between requests, else after the current answer.
  void drain();

  Session* prev = nullptr;
  Session* next = nullptr;

 private:
  enum class State { Reading, Writing, Lingering };

  void waitReadable();
  void onReadable(const boost::system::error_code& ec);
  void serve(char* data, size_t size);
  void send(const std::string& out);
  void writeRest();
  void afterWrite();
  void lingerClose();
  void discardInput();
  void finish();
  bool idle() const;

  Worker& worker_;
  tcp::socket socket_;
  HttpConnection http_;
  State state_ = State::Reading;
  Clock::time_point deadline_;
  bool closeAfterWrite_ = false;
  bool moreToServe_ = false;  // input left over when the answers filled the output
  // A new connection counts as in a request: its header deadline runs from the accept, and
  // a first byte arriving late does not restart it.
  bool wasInRequest_ = true;
  bool draining_ = false;
  size_t drained_ = 0;
  int unsentInKernel_ = -1;  // during a lingering close, bytes the kernel had yet to deliver
  std::string pending_;  // input not consumed yet: the start of an incomplete request
  std::string unsent_;   // the part of the answers the socket did not take at once
  size_t unsentOffset_ = 0;
};
