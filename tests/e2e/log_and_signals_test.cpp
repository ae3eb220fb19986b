// SPDX-License-Identifier: Apache-2.0
// The real binary as its supervisor and its log's reader meet it: the signals it takes, a stop
// while a body arrives, and the lines it writes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "process.hpp"
#include "server_under_test.hpp"

namespace {

std::string localAddress(const Client& c) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return "?";
  return "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
}

size_t linesIn(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Waits until `server` has written `count` lines or more; what it has written.
std::string waitForLines(const Process& server, size_t count) {
  std::string text;
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    text = server.stderrText();
    if (linesIn(text) >= count) break;
  }
  return text;
}

}  // namespace

// A client that resets right after its request is gone before its fault is logged; the line
// still names it, by the address it was accepted from.
TEST(LogAndSignals, AFaultLineNamesAClientThatReset) {
  Process server = startServer(serverUnderTest().vostrane, "/tmp");
  ASSERT_TRUE(waitForPort(6660));
  ASSERT_TRUE(server.waitForLog("Starting Server at :6660\n"));
  constexpr size_t kClients = 4;
  std::vector<std::string> clients;
  for (size_t i = 0; i < kClients; ++i) {
    Client c(6660);
    clients.push_back(localAddress(c));
    c.send("GET /error/050 HTTP/1.1\r\nHost: h\r\n\r\n");
    c.reset();
    // One at a time, so that each request is read before the next client comes.
    (void)waitForLines(server, 2 + i);
  }
  std::string log = waitForLines(server, 1 + kClients);
  for (const std::string& client : clients)
    EXPECT_NE(log.find("http: fault serving " + client + ": invalid status code 50\n"),
              std::string::npos)
        << client << " in:\n"
        << log;
  EXPECT_EQ(log.find("unknown peer"), std::string::npos) << log;
}

// There is nothing to reload or reopen: the signals operators send daemons for that leave the
// server serving, and write nothing. As the first process of a PID namespace (a container's) a
// signal without a handler is ignored anyway; ignoring it must not change that either.
TEST(LogAndSignals, HupAndTheUserSignalsAreIgnored) {
  struct Case {
    std::string_view name;
    bool firstProcess;
  } cases[] = {{"as any process", false}, {"as the first process of a PID namespace", true}};
  const std::regex onlyStart(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Starting Server at :6660\n)");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::vector<std::string> words = serverUnderTest().command(serverUnderTest().vostrane);
    if (c.firstProcess) {
      if (::geteuid() != 0 || serverUnderTest().emulated() ||
          runCommand("unshare --pid --fork true && echo yes") != "yes\n") {
        std::printf("skipped %s: needs root, no emulator and unshare --pid\n",
                    std::string(c.name).c_str());
        continue;
      }
      words.insert(words.begin(), {"/usr/bin/unshare", "--pid", "--fork", "--kill-child"});
    }
    Process process(words.front(), "/tmp", {words.begin() + 1, words.end()});
    ASSERT_TRUE(waitForPort(6660));
    ASSERT_TRUE(process.waitForLog("Starting Server at :6660\n"));
    pid_t server = process.pid();
    if (c.firstProcess) {
      server = -1;
      for (int i = 0; i < 100 && server <= 0; ++i) {
        std::string child = runCommand("pgrep -P " + std::to_string(process.pid()));
        server = child.empty() ? -1 : std::stoi(child);
        if (server <= 0) std::this_thread::sleep_for(10ms);
      }
      ASSERT_GT(server, 0);
    }
    Client kept(6660);
    for (int signal : {SIGHUP, SIGUSR1, SIGUSR2}) {
      SCOPED_TRACE(strsignal(signal));
      ASSERT_EQ(::kill(server, signal), 0);
      std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(process.waitExit(50ms)) << "it ended";
      EXPECT_EQ(fetch(6660, "GET / HTTP/1.1\r\nHost: h\r\n\r\n").status, 200) << "a new client";
      kept.send("GET /error/404 HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_EQ(kept.readResponse().status, 404) << "a connection kept across the signal";
    }
    EXPECT_TRUE(std::regex_match(process.stderrText(), onlyStart)) << process.stderrText();
    ::kill(server, SIGTERM);
    EXPECT_EQ(process.waitExit(5s), 128 + SIGTERM);
  }
}

// No handler reads a body, so a stop answers a request whose body is still arriving at once,
// with Connection: close, rather than wait for the rest (for up to the 10 s drain, and then
// with no answer). The rest of the body, sent after the answer, is read away by a lingering
// close: a close with it unread would reset the connection, and the answer with it.
TEST(LogAndSignals, AStopAnswersARequestWhoseBodyIsStillArriving) {
  struct Case {
    std::string_view name;
    std::string header, firstPart, rest;
  } cases[] = {
      {"a length of 100, 10 bytes sent", "Content-Length: 100\r\n", std::string(10, 'a'),
       std::string(90, 'b')},
      {"chunked, one chunk sent", "Transfer-Encoding: chunked\r\n", "a\r\n0123456789\r\n",
       "5\r\nabcde\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Process server = startServer(serverUnderTest().vostrane, "/tmp");
    ASSERT_TRUE(waitForPort(6660));
    Client upload(6660);
    upload.send("POST /error/404 HTTP/1.1\r\nHost: h\r\n" + c.header + "\r\n" + c.firstPart);
    std::this_thread::sleep_for(200ms);
    auto stopped = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    // The answer arrives, and is left unread while the rest of the body goes out.
    pollfd ready{upload.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 1000), 1) << "no answer within 1 s of the stop";
    auto answered = std::chrono::steady_clock::now() - stopped;
    EXPECT_TRUE(upload.sendAll(c.rest)) << "the rest of the body, after the answer";
    std::this_thread::sleep_for(100ms);
    Client::Ending end = upload.readToEnd(2s);
    EXPECT_TRUE(end.closed) << "the connection ends with its answer";
    EXPECT_FALSE(end.reset) << "the rest of the body reset the answer away";
    std::vector<RawResponse> got;
    EXPECT_NO_THROW(got = parseResponses(end.data));
    ASSERT_EQ(got.size(), 1u) << end.data;
    EXPECT_EQ(got[0].status, 404);
    EXPECT_EQ(got[0].header("Connection"), "close");
    EXPECT_NE(got[0].body.find("Page Not Found"), std::string::npos);
    EXPECT_LT(answered, 1500ms) << "answered at once, not after the drain";
    upload.shutdownWrite();
    EXPECT_EQ(server.waitExit(2s), 128 + SIGTERM) << "the stop ends promptly";
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s);
  }
}
