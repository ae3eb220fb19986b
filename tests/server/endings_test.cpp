// SPDX-License-Identifier: Apache-2.0
// How connections end when the client or the server is in an awkward place: a FIN that comes
// with the last request, a graceful stop while a new connection is being placed on another
// loop, and a body that trickles in.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "html.hpp"
#include "server.hpp"
#include "test_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Room for `clients` connections and the server's end of each, within what the hard limit
// allows; the number of clients that fit.
size_t makeRoomFor(size_t clients) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  rlim_t wanted = 2 * clients + 200;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur >= wanted ? clients : (limit.rlim_cur - 200) / 2;
}

std::string pageFor(std::string_view host) {
  std::string text = "No website exists at ";
  appendEscapedHtml(text, host);
  return text + ".";
}

}  // namespace

// Clients that send their last request and shut down their side at once: the FIN often
// arrives before the server has read the request, in the same read, and must still end the
// connection once the answer is out, however long the idle and linger time-outs are. The same
// holds for input and FIN that arrive together while the server lingers after a refusal: the
// client has its answer and the server's FIN by then, so what shows is the descriptor the
// server still holds.
TEST(Endings, FinThatComesWithTheLastRequestClosesTheConnection) {
  struct Case {
    std::string_view name;
    std::string first;          // sent and answered before `last`, when not empty
    std::string last;           // sent, then the FIN at once
    std::vector<int> statuses;  // every answer, in order
  };
  const std::string get = "GET / HTTP/1.1\r\nHost: fin.test\r\n\r\n";
  const std::string refused = "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n";
  const Case cases[] = {
      {"one request", "", get, {200}},
      {"two pipelined",
       "",
       get + "GET /static/error.css HTTP/1.1\r\nHost: fin.test\r\n\r\n",
       {200, 200}},
      {"a second request on a kept connection", get, get, {200, 200}},
      {"refused, with the FIN", "", refused, {400}},
      {"bad request line, with the FIN", "", "BLAH\r\n\r\n", {400}},
      // The server lingers after its answer; what the client still sends comes with its FIN.
      {"more input while lingering after a refusal", refused, "left over after the refusal", {400}},
  };
  const size_t clients = makeRoomFor(500);
  ASSERT_GE(clients, 100u) << "too few descriptors for the test to mean anything";
  ServerOptions o = TestServer::defaultOptions();
  o.idleTimeout = 120s;
  o.stream.lingerTimeout = 30s;
  TestServer server(o);
  // Answered: the server has opened all it keeps open while it runs.
  ASSERT_EQ(fetch(server.port(), get).status, 200);
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name));
    const size_t before = openDescriptors();
    std::vector<std::unique_ptr<Client>> all;
    std::vector<std::string> firstAnswers(clients);
    for (size_t i = 0; i < clients; ++i) {
      all.push_back(std::make_unique<Client>(server.port()));
      ASSERT_TRUE(all.back()->connected());
      all.back()->send(k.first);
    }
    if (!k.first.empty()) {
      for (size_t i = 0; i < clients; ++i) {
        auto r = all[i]->readResponses(1, {}, 5s);
        firstAnswers[i] = r.empty() ? "" : std::to_string(r.back().status);
      }
    }
    for (auto& c : all) {
      c->send(k.last);
      c->shutdownWrite();
    }
    // Every server has had ample time once this passes; closing at the idle or linger
    // time-out instead is what this catches.
    auto deadline = Clock::now() + 5s;
    size_t open = 0, wrong = 0;
    std::string firstWrong;
    for (size_t i = 0; i < clients; ++i) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      Client::Ending end = all[i]->readToEnd(left);
      if (!end.closed) ++open;
      std::vector<int> statuses;
      if (!firstAnswers[i].empty()) statuses.push_back(std::stoi(firstAnswers[i]));
      std::vector<RawResponse> got;
      try {
        got = parseResponses(end.data);
      } catch (const std::exception&) {
      }
      for (const auto& r : got) statuses.push_back(r.status);
      bool right = statuses == k.statuses;
      if (right && k.first.empty() && k.statuses[0] == 200)
        right = got[0].body.find(pageFor("fin.test")) != std::string::npos;
      if (!right && wrong++ == 0) firstWrong = end.data.substr(0, 300);
    }
    EXPECT_EQ(open, 0u) << "of " << clients << " connections still open 5 s after their FIN";
    EXPECT_EQ(wrong, 0u) << "of " << clients
                         << " did not get their answers; the first got: " << firstWrong;
    all.clear();
    // Both ends have sent their FIN: the server has nothing left to wait for.
    size_t held = openDescriptors() - std::min(before, openDescriptors());
    for (auto until = Clock::now() + 3s; held > 0 && Clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
      held = openDescriptors() - std::min(before, openDescriptors());
    }
    EXPECT_EQ(held, 0u) << "descriptors the server still holds 3 s after its " << clients
                        << " clients left";
  }
}

// A graceful stop begins while one loop is busy and the other is not: the idle loop ends at
// once, and the busy one, before it sees the stop, accepts a connection it would place on
// the loop that has ended. That connection must still be answered or closed.
TEST(Endings, ConnectionPlacedDuringAGracefulStopIsNotLeftHanging) {
  Handler handler = [&](ResponseWriter& w, const Request& r) {
    if (r.path == "/whoami") {
      std::ostringstream id;
      id << std::this_thread::get_id();
      w.writeHeader(200);
      (void)w.write(id.str());
      return;
    }
    if (r.path == "/block") {
      // Holds this request's loop, as a slow handler would.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(std::string(r.query))));
    }
    w.writeHeader(200);
    (void)w.write(std::string(r.path) + " for " + std::string(r.host));
  };
  ServerOptions o = TestServer::defaultOptions();
  o.threads = 2;
  o.drainTimeout = 5s;
  Server server(handler, o);
  ASSERT_TRUE(server.listen().ok());

  // SIGTERM is how a graceful stop begins. Only the server's threads may take it: this thread
  // and the clients block it, so it reaches the server however the server waits for it.
  sigset_t term, saved;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &saved), 0);
  std::atomic<bool> served{false};
  std::thread serving([&] {
    pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    (void)server.serve();
    served = true;
  });
  auto get = [](std::string_view path, std::string_view host) {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
  };

  // Four keep-alive connections, placed two on each loop. A connection's first request may be
  // served by the loop that accepted it; the second shows where it was placed.
  std::vector<std::unique_ptr<Client>> keep;
  for (int i = 0; i < 4; ++i) {
    keep.push_back(std::make_unique<Client>(server.port()));
    keep.back()->send(get("/whoami", "k"));
    ASSERT_EQ(keep.back()->readResponse().status, 200);
  }
  std::map<std::string, std::vector<Client*>> byLoop;
  for (auto& c : keep) {
    c->send(get("/whoami", "k"));
    RawResponse r = c->readResponse();
    ASSERT_EQ(r.status, 200);
    byLoop[r.body].push_back(c.get());
  }
  bool twoAndTwo = byLoop.size() == 2 && byLoop.begin()->second.size() == 2;
  if (!twoAndTwo) {
    server.stop();
    serving.join();
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    FAIL() << "four connections were not placed two on each loop";
  }
  Client* x1 = byLoop.begin()->second[0];
  Client* x2 = byLoop.begin()->second[1];
  Client* y = std::next(byLoop.begin())->second[0];

  // Loop Y is held until 900 ms; loop X until 400 ms and, by a request that arrives meanwhile,
  // again until 1100 ms. The new connection arrives while both are held, so it waits for X's
  // second turn, and the stop comes in between.
  y->send(get("/block?900", "y"));
  x1->send(get("/block?400", "x1"));
  std::this_thread::sleep_for(150ms);
  x2->send(get("/block?700", "x2"));
  std::this_thread::sleep_for(100ms);
  Client late(server.port());
  ASSERT_TRUE(late.connected());
  late.send(get("/late", "late"));
  std::this_thread::sleep_for(350ms);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);

  // Each connection is answered, if it was in a request, and then closed: none is left open.
  struct Expect {
    std::string_view name;
    Client* client;
    std::string body;  // empty: either answered this way or closed unanswered
  };
  const Expect expects[] = {
      {"held on Y", y, "/block for y"},
      {"held on X", x1, "/block for x1"},
      {"held on X again", x2, "/block for x2"},
      {"arrived during the stop", &late, ""},
  };
  for (const Expect& e : expects) {
    SCOPED_TRACE(std::string(e.name));
    Client::Ending end = e.client->readToEnd(5s);
    EXPECT_TRUE(end.closed) << "still open 5 s into the stop, after: " << end.data.substr(0, 200);
    std::vector<RawResponse> got;
    EXPECT_NO_THROW(got = parseResponses(end.data));
    if (!e.body.empty()) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].body, e.body);
    } else if (!got.empty()) {
      EXPECT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].status, 200);
      EXPECT_EQ(got[0].body, "/late for late");
    }
  }
  // The stop ends serve() well within the drain time-out.
  for (auto until = Clock::now() + 5s; !served && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(served.load()) << "serve() did not return";
  EXPECT_EQ(server.stopSignal(), SIGTERM);
  if (!served) server.stop();
  serving.join();
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// A body has a time limit of its own, counted from the end of its header: trickling it in
// steadily does not extend it, and a body that comes quickly is served however its header came.
TEST(Endings, BodyMustArriveWithinItsTimeLimit) {
  struct Case {
    std::string_view name;
    std::string header;
    std::chrono::milliseconds headerPause;  // between the bytes of the header
    std::string piece;                      // the body is sent as this piece, again and again
    size_t pieces;
    std::string last;                 // sent after the pieces
    std::chrono::milliseconds pause;  // between pieces
    bool served;
  };
  const std::string kChunk = "400\r\n" + std::string(1024, 'c') + "\r\n";
  const Case cases[] = {
      {"one byte of a sized body every 200 ms",
       "POST / HTTP/1.1\r\nHost: slow\r\nContent-Length: 1000\r\n\r\n", 0ms, "b", 1000, "", 200ms,
       false},
      {"one small chunk every 200 ms",
       "POST / HTTP/1.1\r\nHost: slow\r\nTransfer-Encoding: chunked\r\n\r\n", 0ms, "1\r\nc\r\n",
       1000, "0\r\n\r\n", 200ms, false},
      {"a sized body in pieces, quickly",
       "POST / HTTP/1.1\r\nHost: fast\r\nContent-Length: 65536\r\n\r\n", 0ms,
       std::string(4096, 'b'), 16, "", 20ms, true},
      {"a chunked body in pieces, quickly",
       "POST / HTTP/1.1\r\nHost: fast\r\nTransfer-Encoding: chunked\r\n\r\n", 0ms, kChunk, 24,
       "0\r\n\r\n", 15ms, true},
      // The header takes longer than a body may; the body's limit starts once it is in.
      {"a slow header, then a quick body",
       "POST / HTTP/1.1\r\nHost: fast\r\nContent-Length: 2048\r\n\r\n", 30ms,
       std::string(1024, 'b'), 2, "", 10ms, true},
  };
  ServerOptions o = TestServer::defaultOptions();
  o.headerTimeout = 10s;
  o.bodyTimeout = 1s;
  TestServer server(o);
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name));
    Client c(server.port());
    ASSERT_TRUE(c.connected());
    for (char ch : k.header) {
      c.send(std::string_view(&ch, 1));
      if (k.headerPause.count() > 0) std::this_thread::sleep_for(k.headerPause);
    }
    auto bodyStart = Clock::now();
    if (k.served) {
      for (size_t i = 0; i < k.pieces; ++i) {
        c.sendAll(k.piece);
        std::this_thread::sleep_for(k.pause);
      }
    } else {
      std::string got;
      bool closed = false;
      // Long enough for any server to have given up on a trickle; far shorter than a trickle
      // of 1000 pieces lasts.
      const auto bound = o.bodyTimeout + 2500ms;
      for (size_t i = 0; i < k.pieces && !closed && Clock::now() - bodyStart < bound; ++i) {
        c.sendAll(k.piece);
        Client::Ending end = c.readToEnd(k.pause);
        got += end.data;
        closed = end.closed;
      }
      auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - bodyStart);
      EXPECT_TRUE(closed) << "still open " << elapsed.count() << " ms into the body";
      EXPECT_NO_THROW((void)parseResponses(got)) << got.substr(0, 300);
      continue;
    }
    c.send(k.last);
    RawResponse r = c.readResponse(false, 5s);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(pageFor("fast")), std::string::npos);
    // The connection is still good for another request.
    c.send("GET /maintenance HTTP/1.1\r\nHost: again\r\n\r\n");
    EXPECT_EQ(c.readResponse(false, 5s).status, 200);
  }
}
