// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "message.hpp"
#include "result.hpp"
#include "session.hpp"
#include "stream.hpp"

// Every limit of the server, each under one name. The clocks of a connection (src/README.md
// has the table of which phase starts which):
struct ServerOptions {
  std::uint16_t port = 6660;
  // A listening socket to serve instead of binding `port`, such as one the service manager
  // handed over (takeInheritedListener()); the server owns it from listen() on. Its queue
  // outlives the server when another process holds it too, so a stop refuses no one.
  int listener = -1;
  unsigned threads = 0;  // 0: one per CPU the process may use
  // The header clock: a client has this long to send a request line and header fields, and,
  // once a body is arriving, between two reads of it.
  std::chrono::milliseconds headerTimeout{10'000};
  // The body clock: a request body must arrive whole within this long of its header, however
  // steadily it trickles in.
  std::chrono::milliseconds bodyTimeout{30'000};
  // The idle clock: a keep-alive connection between requests.
  std::chrono::milliseconds idleTimeout{120'000};
  // The write and linger clocks, and what a lingering close reads, kept by the stream.
  StreamLimits stream;
  // How long a graceful stop waits for the answers in flight.
  std::chrono::milliseconds drainTimeout{10'000};
  // What the connections' buffers (headers still arriving, bodies' headers, answers waiting
  // for their reader) may hold together before those holding the most are shed. 0: half the
  // memory the process may use (memoryLimit()).
  std::uint64_t memoryBudget = 0;
  SessionLimits limits;
};

// The HTTP/1.x server: one event loop per thread, each with its own share of the
// connections and no state shared with the others on the request path.
class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the port on every local address, IPv6 and IPv4, unless given a listener. The error
  // reads like "listen tcp :6660: bind: Address already in use".
  std::optional<Error> listen();
  std::uint16_t port() const;

  // Serves until the listener fails, returning why, or until stop() is called. On SIGTERM or
  // SIGINT it stops gracefully (see drain()) and then returns with stopSignal() set. SIGTERM
  // and SIGINT are blocked in the calling thread while it runs.
  std::optional<Error> serve();

  // The signal that stopped serve(), or 0.
  int stopSignal() const;

  // Both may be called from any thread once serve() runs. stop() ends serve() at once;
  // drain() stops gracefully: no new connections, idle ones closed, a request whose body is
  // still arriving answered at once, answers in flight finished (for at most `drainTimeout`),
  // then serve() returns.
  void stop();
  void drain();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};
