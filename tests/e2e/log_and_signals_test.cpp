// SPDX-License-Identifier: Apache-2.0
// The real binary as its supervisor and its log's reader meet it: the signals it takes, a stop
// while a body arrives, and the lines it writes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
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

namespace {

// The server with standard error a file of its own, and JOURNAL_STREAM as `journalStream` says:
// "file" names that file's device and inode, as the service manager names the journal's
// stream; "other" names another file's; "" sets none.
class LoggedServer {
 public:
  explicit LoggedServer(const std::string& journalStream) {
    char path[] = "/tmp/vostrane-journal-XXXXXX";
    fd_ = ::mkstemp(path);
    path_ = path;
    struct stat st {};
    ::fstat(fd_, &st);
    std::string value = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    if (journalStream == "other")
      value = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
    if (!journalStream.empty()) ::setenv("JOURNAL_STREAM", value.c_str(), 1);
    std::vector<std::string> words = serverUnderTest().command(serverUnderTest().vostrane);
    process_.emplace(words.front(), "/tmp",
                     std::vector<std::string>{words.begin() + 1, words.end()}, fd_);
    ::unsetenv("JOURNAL_STREAM");
  }
  ~LoggedServer() {
    process_.reset();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  Process& process() { return *process_; }
  std::string log() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits until the log holds `text`.
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = 5s) const {
    for (auto until = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms))
      if (log().find(text) != std::string::npos) return true;
    return false;
  }

 private:
  int fd_ = -1;
  std::string path_;
  std::optional<Process> process_;
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void faultOnce(std::string_view target) {
  Client c(6660);
  c.send("GET " + std::string(target) + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  (void)c.readAll(2s);
}

}  // namespace

// With standard error the journal's stream, each line begins with its priority, the way the
// journal reads it; with any other standard error, lines are as they have always been.
TEST(LogAndSignals, LinesCarryTheirPriorityWhenStandardErrorIsTheJournal) {
  struct Case {
    std::string_view name;
    std::string journalStream;
    bool prefixed;
  } cases[] = {
      {"JOURNAL_STREAM names standard error", "file", true},
      {"JOURNAL_STREAM names another file", "other", false},
      {"no JOURNAL_STREAM", "", false},
  };
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto line = [&](std::string_view priority, const std::string& message) {
      return std::regex((c.prefixed ? std::string(priority) : "") + stamp + message);
    };
    {
      LoggedServer server(c.journalStream);
      ASSERT_TRUE(waitForPort(6660));
      ASSERT_TRUE(server.waitForLog("Starting Server at :6660\n"));
      faultOnce("/error/000");
      faultOnce("/error/204");
      ASSERT_TRUE(server.waitForLog("allows no body\n"));
      std::vector<std::string> lines = linesOf(server.log());
      ASSERT_EQ(lines.size(), 3u) << server.log();
      EXPECT_TRUE(std::regex_match(lines[0], line("<6>", "Starting Server at :6660"))) << lines[0];
      EXPECT_TRUE(std::regex_match(
          lines[1], line("<4>", R"(http: fault serving 127\.0\.0\.1:\d+: invalid status code 0)")))
          << lines[1];
      EXPECT_TRUE(std::regex_match(
          lines[2],
          line("<4>", "Template Execution Error: http: response status 204 allows no body")))
          << lines[2];
    }
    // A start-up failure is an error.
    Process holder = startServer(serverUnderTest().vostrane, "/tmp");
    ASSERT_TRUE(waitForPort(6660));
    LoggedServer second(c.journalStream);
    EXPECT_EQ(second.process().waitExit(5s), 1);
    std::vector<std::string> lines = linesOf(second.log());
    ASSERT_EQ(lines.size(), 2u) << second.log();
    EXPECT_TRUE(std::regex_match(lines[0], line("<6>", "Starting Server at :6660"))) << lines[0];
    EXPECT_TRUE(
        std::regex_match(lines[1], line("<3>", "listen tcp :6660: bind: Address already in use")))
        << lines[1];
  }
}

// Any client can cause a fault line: a flood of them writes only a few a second, and then the
// count of the others.
TEST(LogAndSignals, AFloodOfFaultsWritesAFewLinesAndCountsTheRest) {
  LoggedServer server("file");
  ASSERT_TRUE(waitForPort(6660));
  ASSERT_TRUE(server.waitForLog("Starting Server at :6660\n"));
  constexpr int kFaults = 60;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFaults; ++i) faultOnce("/error/000");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(server.waitForLog("log: suppressed ", 3s)) << server.log();
  std::this_thread::sleep_for(1500ms);  // the count of the last second too
  size_t faultLines = 0;
  unsigned long long suppressed = 0;
  const std::regex suppressedLine(
      R"(<4>\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log: suppressed (\d+) lines? that clients caused, beyond 5 a second)");
  for (const std::string& l : linesOf(server.log())) {
    std::smatch m;
    if (l.find("http: fault serving") != std::string::npos) {
      EXPECT_TRUE(l.starts_with("<4>")) << l;
      ++faultLines;
    } else if (std::regex_match(l, m, suppressedLine)) {
      suppressed += std::stoull(m[1].str());
    } else {
      EXPECT_NE(l.find("Starting Server at :6660"), std::string::npos) << l;
    }
  }
  EXPECT_EQ(faultLines + suppressed, static_cast<size_t>(kFaults)) << server.log();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count() + 2;
  EXPECT_LE(faultLines, static_cast<size_t>(5 * seconds)) << server.log();
  EXPECT_GT(suppressed, 0u);
}
