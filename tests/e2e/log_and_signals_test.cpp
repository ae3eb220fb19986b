// SPDX-License-Identifier: Apache-2.0
// The real binary as its supervisor and its log's reader meet it: the signals it takes, a stop
// while a body arrives, and the lines it writes.
#include <gtest/gtest.h>
#include <netinet/in.h>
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
