// SPDX-License-Identifier: Apache-2.0
// The HTTP layer over real loopback sockets, with handlers of the tests' own.
#include "server.hpp"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "client.hpp"
#include "stderr_capture.hpp"
#include "test_server.hpp"

namespace {

Handler pathEcho() {
  return [](ResponseWriter& w, const Request& r) {
    if (r.path == "/throw") throw std::runtime_error("handler exploded");
    if (r.path == "/throw-late") {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the client resets meanwhile
      throw std::runtime_error("handler exploded late");
    }
    if (r.path == "/status50") w.writeHeader(50);
    if (r.path == "/big" || r.path == "/huge") {
      w.writeHeader(200);
      (void)w.write(std::string(r.path == "/big" ? 4 << 20 : 32 << 20, 'b'));
      return;
    }
    w.writeHeader(200);
    (void)w.write(std::string(r.path));
  };
}

std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// A listening socket on an ephemeral loopback port, as a service manager would hand one over
// (blocking, as systemd leaves them).
int loopbackListener() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 16) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
  return ntohs(a.sin_port);
}

}  // namespace

TEST(Server, KeepAliveServesManyRequestsOnOneConnection) {
  TestServer server(TestServer::defaultOptions(), pathEcho());
  Client c(server.port());
  for (int i = 0; i < 20; ++i) {
    c.send(get("/n" + std::to_string(i)));
    RawResponse r = c.readResponse();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "/n" + std::to_string(i));
  }
}

TEST(Server, PipelinedRequestsInOneWriteAreAnsweredInOrder) {
  TestServer server(TestServer::defaultOptions(), pathEcho());
  Client c(server.port());
  std::string batch;
  for (int i = 0; i < 200; ++i) batch += get("/p" + std::to_string(i));
  c.send(batch);
  auto responses = c.readResponses(200);
  ASSERT_EQ(responses.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(responses[i].body, "/p" + std::to_string(i));
}

TEST(Server, Http10ClosesUnlessAskedToKeepAlive) {
  TestServer server(TestServer::defaultOptions(), pathEcho());
  Client plain(server.port());
  plain.send("GET /a HTTP/1.0\r\n\r\n");
  EXPECT_EQ(plain.readResponse().body, "/a");
  EXPECT_TRUE(plain.waitForClose(2s));

  Client keep(server.port());
  keep.send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  RawResponse r = keep.readResponse();
  EXPECT_EQ(r.header("Connection"), "keep-alive");
  keep.send("GET /b HTTP/1.0\r\n\r\n");
  EXPECT_EQ(keep.readResponse().body, "/b");
}

TEST(Server, AListenerItIsGivenIsServedAndOutlivesItWhenHeldElsewhere) {
  // The test keeps a copy of the socket, as the service manager does.
  const int held = loopbackListener();
  ASSERT_GE(held, 0);
  const std::uint16_t port = portOf(held);
  ServerOptions options = TestServer::defaultOptions();
  options.listener = ::dup(held);
  auto first = std::make_unique<TestServer>(options, pathEcho());
  EXPECT_EQ(first->port(), port);
  {
    Client c(port);
    c.send(get("/first"));
    EXPECT_EQ(c.readResponse().body, "/first");
  }
  first.reset();
  // No server runs, and the port still takes connections: they wait in the socket's queue
  // for the next server, which answers them.
  Client waiting(port);
  ASSERT_TRUE(waiting.connected());
  waiting.send(get("/queued"));
  options.listener = ::dup(held);
  TestServer second(options, pathEcho());
  RawResponse r = waiting.readResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "/queued");
  ::close(held);
}

// A graceful stop closes idle connections at once, but not one whose client connected just
// before it and has had no time to send its request: that request is answered, and the
// connection closed after it. One that has been silent for longer is closed at once.
TEST(Server, AConnectionAcceptedJustBeforeAStopHasItsFirstRequestAnswered) {
  ServerOptions o = TestServer::defaultOptions();
  o.drainTimeout = 5s;
  Server server(pathEcho(), o);
  ASSERT_FALSE(server.listen());
  std::atomic<bool> served{false};
  std::thread serving([&] {
    (void)server.serve();
    served = true;
  });
  Client silent(server.port());
  Client kept(server.port());
  kept.send(get("/kept"));
  ASSERT_EQ(kept.readResponse().body, "/kept");
  std::this_thread::sleep_for(1200ms);
  Client fresh(server.port());
  std::this_thread::sleep_for(100ms);  // accepted by now, and nothing sent
  server.drain();
  EXPECT_TRUE(kept.waitForClose(500ms)) << "an idle keep-alive connection is closed at once";
  EXPECT_TRUE(silent.waitForClose(500ms)) << "one silent since long before the stop, too";
  fresh.send(get("/fresh"));
  RawResponse r = fresh.readResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "/fresh");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(fresh.waitForClose(1s));
  for (auto until = Clock::now() + 3s; !served && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(served.load()) << "serve() did not return once the connections were done";
  if (!served) server.stop();
  serving.join();
}

TEST(Server, IPv6LoopbackIsServed) {
  TestServer server(TestServer::defaultOptions(), pathEcho());
  Client c(server.port(), "::1");
  if (!c.connected()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  c.send(get("/six"));
  EXPECT_EQ(c.readResponse().body, "/six");
}

TEST(Server, HandlerFaultClosesThatConnectionAndIsLogged) {
  TestServer server(TestServer::defaultOptions(), pathEcho());
  StderrCapture capture;
  waitForTheNextSecond();  // each of its fault lines goes out
  for (std::string_view path : {"/throw", "/status50"}) {
    SCOPED_TRACE(std::string(path));
    Client c(server.port());
    c.send(get(path));
    EXPECT_EQ(c.readAll(3s), "") << "nothing is sent";
    Client next(server.port());
    next.send(get("/still-here"));
    EXPECT_EQ(next.readResponse().body, "/still-here");
  }
  std::string log = capture.text();
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(http: fault serving 127\.0\.0\.1:\d+: handler exploded)")))
      << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(http: fault serving 127\.0\.0\.1:\d+: invalid status code 50)")))
      << log;
}

// The kernel forgets a peer's address once it has reset; the fault line still names the client,
// by the address its connection was accepted from.
TEST(Server, AFaultLineNamesTheClientThatResetMeanwhile) {
  TestServer server(TestServer::defaultOptions(), pathEcho());
  StderrCapture capture;
  waitForTheNextSecond();  // each of its fault lines goes out
  std::vector<std::string> clients;
  std::string log;
  for (int i = 0; i < 3; ++i) {
    Client c(server.port());
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ASSERT_EQ(::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&local), &length), 0);
    clients.push_back("127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
    c.send(get("/throw-late"));
    std::this_thread::sleep_for(50ms);  // read by the server, and its handler begun
    c.reset();
    // One at a time: the next request is read only once this handler has given its loop back.
    for (auto until = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      log = capture.text();
      if (std::count(log.begin(), log.end(), '\n') > i) break;
    }
  }
  Client next(server.port());
  next.send(get("/still-here"));
  EXPECT_EQ(next.readResponse().body, "/still-here");
  for (const std::string& client : clients)
    EXPECT_NE(log.find("http: fault serving " + client + ": handler exploded late\n"),
              std::string::npos)
        << client << " in:\n"
        << log;
  EXPECT_EQ(log.find("unknown peer"), std::string::npos) << log;
}

TEST(Server, ClientResettingMidResponseHurtsNoOne) {
  TestServer server(TestServer::defaultOptions(), pathEcho());
  for (int i = 0; i < 20; ++i) {
    Client c(server.port(), "127.0.0.1", 4096);
    c.send(get("/big"));
    std::this_thread::sleep_for(5ms);
    c.reset();
  }
  Client after(server.port());
  after.send(get("/ok"));
  EXPECT_EQ(after.readResponse().body, "/ok");
}

TEST(Server, SlowClientsDoNotDelayOthers) {
  TestServer server(TestServer::defaultOptions(), pathEcho());
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<Client>(server.port()));
    slow.back()->send("GET /slow HTTP/1.1\r\nHo");  // and never more
  }
  // A reader that does not read: its answer stays queued while others are served.
  Client stalled(server.port(), "127.0.0.1", 4096);
  stalled.send(get("/big"));
  for (int i = 0; i < 20; ++i) {
    auto start = std::chrono::steady_clock::now();
    RawResponse r = fetch(server.port(), get("/quick"));
    EXPECT_EQ(r.body, "/quick");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
}

TEST(Server, DeadlinesCloseStalledConnections) {
  ServerOptions o = TestServer::defaultOptions();
  o.headerTimeout = 300ms;
  o.idleTimeout = 600ms;
  o.stream.writeTimeout = 300ms;
  TestServer server(o, pathEcho());

  Client silent(server.port());
  Client partial(server.port());
  partial.send("GET / HTTP/1.1\r\nHost");
  Client dripping(server.port());
  Client blankLines(server.port());
  auto start = std::chrono::steady_clock::now();
  // Dripping bytes does not extend the header deadline.
  std::thread drip([&dripping, &blankLines] {
    for (char ch : std::string("GET / HTTP/1.1\r\nX: aaaaaaaaaaaaaaaa")) {
      dripping.send(std::string_view(&ch, 1));
      blankLines.send("\r\n");  // empty lines before a request count as the request's start
      std::this_thread::sleep_for(30ms);
    }
  });
  EXPECT_TRUE(silent.waitForClose(2s));
  EXPECT_TRUE(blankLines.waitForClose(2s));
  EXPECT_TRUE(partial.waitForClose(2s));
  EXPECT_TRUE(dripping.waitForClose(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  drip.join();

  Client idle(server.port());
  idle.send(get("/x"));
  EXPECT_EQ(idle.readResponse().body, "/x");
  auto idleStart = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.waitForClose(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - idleStart, 500ms) << "idle time-out, not header";

  Client notReading(server.port(), "127.0.0.1", 4096);
  notReading.send(get("/big"));
  std::this_thread::sleep_for(1500ms);
  // The write was abandoned: draining now ends well short of the whole answer.
  std::string got = notReading.readAll(2s);
  EXPECT_LT(got.size(), size_t{4 << 20});
}

TEST(Server, SecondListenerOnTheSamePortFails) {
  TestServer server(TestServer::defaultOptions(), pathEcho());
  ServerOptions o = TestServer::defaultOptions();
  o.port = server.port();
  Server second(pathEcho(), o);
  auto err = second.listen();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message,
            "listen tcp :" + std::to_string(server.port()) + ": bind: Address already in use");
}

TEST(Server, ManyConcurrentClients) {
  ServerOptions o = TestServer::defaultOptions();
  o.threads = 4;
  TestServer server(o, pathEcho());
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        Client c(server.port());
        std::string path = "/c" + std::to_string(t) + "-" + std::to_string(i);
        c.send(get(path) + get(path));
        auto r = c.readResponses(2);
        if (r.size() == 2 && r[0].body == path && r[1].body == path) ++ok;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 400);
}

TEST(Server, SpreadsKeepAliveConnectionsEvenlyOverItsLoops) {
  // Whichever loop accepts a connection, the connection stays with the loop that has the
  // fewest: a burst of connections must not pile onto one thread.
  std::mutex mutex;
  std::map<std::thread::id, int> servedBy;
  ServerOptions o = TestServer::defaultOptions();
  o.threads = 4;
  TestServer server(o, [&](ResponseWriter& w, const Request& r) {
    if (r.path.starts_with("/home")) {
      std::lock_guard<std::mutex> lock(mutex);
      ++servedBy[std::this_thread::get_id()];
    }
    w.writeHeader(200);
    (void)w.write(std::string(r.path));
  });
  constexpr int kConnections = 40;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    clients.back()->send(get("/first"));
  }
  for (auto& c : clients) ASSERT_EQ(c->readResponse().body, "/first");
  for (auto& c : clients) c->send(get("/home"));
  for (auto& c : clients) ASSERT_EQ(c->readResponse().body, "/home");

  ASSERT_EQ(servedBy.size(), 4u) << "every loop serves some of the connections";
  for (auto& [thread, count] : servedBy) {
    EXPECT_GE(count, kConnections / 4 - 2);
    EXPECT_LE(count, kConnections / 4 + 2);
  }
}

TEST(Server, ClientThatNeverStopsSendingDoesNotHoldItsLoop) {
  // One loop, one client pipelining without pause and reading its answers as they come: the
  // loop must still turn to a second client rather than serve the first for as long as it sends.
  ServerOptions o = TestServer::defaultOptions();
  o.threads = 1;
  TestServer server(o, pathEcho());
  Client flood(server.port());
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    char buf[65536];
    while (!stop && ::recv(flood.fd(), buf, sizeof buf, 0) > 0) {
    }
  });
  std::thread writer([&] {
    std::string batch;
    while (batch.size() < 256 * 1024) batch += get("/flood");
    while (!stop && ::send(flood.fd(), batch.data(), batch.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  std::this_thread::sleep_for(100ms);  // the flood is under way
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch(server.port(), get("/other")).body, "/other");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  stop = true;
  ::shutdown(flood.fd(), SHUT_RDWR);
  writer.join();
  reader.join();
}

TEST(Server, ASlowReaderGetsTheIdleTimeAfterItsAnswerIsOut) {
  // The idle time-out is short, and reading the answer takes longer than it: once the answer
  // is out, the time before the next request starts then, not when the request came.
  ServerOptions o = TestServer::defaultOptions();
  o.idleTimeout = 1500ms;
  o.headerTimeout = 1500ms;
  TestServer server(o, pathEcho());
  Client c(server.port(), "127.0.0.1", 4096);
  // Larger than the kernel's send buffer can grow to, so that most of it waits in the server.
  c.send(get("/huge"));
  std::string got;
  char buffer[4096];
  auto start = std::chrono::steady_clock::now();
  // Read slowly enough to take well over the idle time-out, but never stalling, while the
  // server still holds much of the answer: with half of it read, at least a quarter is still
  // the server's, whatever the kernel buffers. The rest is read at once, since part of it may
  // have left the server, and started its idle time, long before the client gets to it.
  auto whole = [&got] {
    auto end = got.find("\r\n\r\n");
    return end != std::string::npos && got.size() >= end + 4 + (32u << 20);
  };
  while (!whole()) {
    ssize_t n = ::recv(c.fd(), buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0) << "closed after " << got.size() << " bytes";
    got.append(buffer, static_cast<size_t>(n));
    if (got.size() < (16u << 20) && got.size() % (2 << 20) < sizeof buffer)
      std::this_thread::sleep_for(200ms);
  }
  ASSERT_GT(std::chrono::steady_clock::now() - start, o.idleTimeout)
      << "the read was not slow enough";
  // Longer than the server's sweep of deadlines, so that a time-out left from before the
  // answer would have closed the connection by now; well short of the idle time-out itself.
  std::this_thread::sleep_for(600ms);
  c.send(get("/after"));
  RawResponse r = c.readResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "/after");
}

namespace {

// The server's end of the connection whose client end is `client`: this process holds both.
int serverEndOf(int client) {
  sockaddr_storage mine{}, peer{};
  socklen_t length = sizeof mine;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &length) != 0) return -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    length = sizeof peer;
    if (fd == client || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
      continue;
    // The server's dual-stack socket sees the client as a mapped IPv4 address.
    const in_port_t port = reinterpret_cast<const sockaddr_in&>(mine).sin_port;
    if ((peer.ss_family == AF_INET &&
         reinterpret_cast<const sockaddr_in&>(peer).sin_port == port) ||
        (peer.ss_family == AF_INET6 &&
         reinterpret_cast<const sockaddr_in6&>(peer).sin6_port == port))
      return fd;
  }
  return -1;
}

// The bytes of `r` as the server sent them.
size_t wireSize(const RawResponse& r) {
  size_t n = r.statusLine.size() + 2 + 2 + r.body.size();
  for (const auto& [name, value] : r.headers) n += name.size() + 2 + value.size() + 2;
  return n;
}

}  // namespace

TEST(Server, AClientThatPipelinesAndNeverReadsIsReadNoMoreUntilItTakesItsAnswers) {
  // Answers of 1 KiB to 3,000 pipelined requests, 3 MiB in all, to a client that reads none of
  // them until it has sent them all. The server builds answers only while the socket takes
  // them, and what it owes the client stays under its small bound; the rest of the requests
  // wait, unread, and are answered once the client reads, every answer whole and in order.
  std::atomic<int> built{0};
  Handler handler = [&built](ResponseWriter& w, const Request& r) {
    ++built;
    w.writeHeader(200);
    (void)w.write(std::string(r.path) + std::string(1000, '.'));
  };
  ServerOptions options = TestServer::defaultOptions();
  TestServer test(options, handler);
  constexpr int kRequests = 3'000;
  Client c(test.port(), "127.0.0.1", 4096);
  c.send(get("/first"));
  ASSERT_EQ(c.readResponse().status, 200);
  // The kernel's buffers between the two ends made small and fixed, so that what the server
  // itself keeps is what the numbers below show.
  const int server = serverEndOf(c.fd());
  ASSERT_GE(server, 0);
  int small = 4096;
  ASSERT_EQ(::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  built = 0;

  std::string batch;
  for (int i = 0; i < kRequests; ++i) batch += get("/p" + std::to_string(i));
  ASSERT_TRUE(c.sendAll(batch));
  std::this_thread::sleep_for(500ms);
  const int whileUnread = built.load();
  int inKernelToSend = 0, inKernelToRead = 0;
  ASSERT_EQ(::ioctl(server, SIOCOUTQ, &inKernelToSend), 0);
  ASSERT_EQ(::ioctl(c.fd(), FIONREAD, &inKernelToRead), 0);
  EXPECT_GT(whileUnread, 0);
  EXPECT_LT(whileUnread, kRequests) << "the server stopped answering a client that takes nothing";

  std::vector<RawResponse> responses = c.readResponses(kRequests, {}, 20s);
  ASSERT_EQ(responses.size(), static_cast<size_t>(kRequests));
  size_t answered = 0;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(responses[i].status, 200) << i;
    ASSERT_EQ(responses[i].body, "/p" + std::to_string(i) + std::string(1000, '.')) << i;
    if (i < whileUnread) answered += wireSize(responses[i]);
  }
  EXPECT_EQ(built.load(), kRequests);
  // Built and not yet with the kernel: what the server held for the client.
  const size_t owed = answered - static_cast<size_t>(inKernelToSend + inKernelToRead);
  std::cout << whileUnread << " answers built while none was read; the server owed " << owed
            << " bytes\n";
  EXPECT_LE(owed, options.limits.maxPendingOutput + 2 * wireSize(responses.back()));
  EXPECT_LE(owed, 64u * 1024) << "tens of KiB at most";
}
