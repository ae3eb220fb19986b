// SPDX-License-Identifier: Apache-2.0
// The real binary against slow clients, slowhttptest and a mixed soak load.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "client.hpp"
#include "process.hpp"
#include "server_under_test.hpp"

namespace {

// Runs the real server on the fixed port 6660 and loads it from outside with stalled connections,
// slowhttptest and several client processes. Each test starts its own server and waits for the
// port before it connects. Health is judged by what the outside can see: answer times, closed
// sockets, exit state, and the resident memory and descriptor count read from /proc. The last two
// are compared between two quiet moments, so the waits before each reading matter.
void raiseOwnDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // An unprivileged process may raise its soft limit up to the hard one. A thousand client sockets
  // nearly fill a soft limit of 1024, and a server started afterwards inherits the raised value.
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Scans for the VmRSS line and lets atol skip the padding after the six-character label and stop
// before the unit. The result is -1 when the file can't be read or has no such line.
long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

long openDescriptors(pid_t pid) {
  long n = 0;
  // Each entry is one open descriptor of that process. The iterator throws if the directory can't
  // be opened, so the process must still be running.
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

// Asks without waiting: no event means the connection is still open. End of stream (0) and a reset
// (-1) both count as closed, but a byte still queued is consumed and counts as open.
bool peerClosed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

}  // namespace

TEST(Hostile, ThousandSlowClientsDoNotSlowANormalOne) {
  raiseOwnDescriptorLimit();
  Process server = startServer(serverUnderTest().vostrane, "/tmp");
  ASSERT_TRUE(waitForPort(6660));
  // There is no blank line at the end, so these requests stay incomplete even if every byte is
  // sent.
  const std::string header = "GET / HTTP/1.1\r\nHost: slow\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaa";
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 1000; ++i) {
    slow.push_back(std::make_unique<Client>(6660));
    ASSERT_TRUE(slow.back()->connected());
  }
  // Taken once all the clients are connected, so twelve seconds after it even the last one has
  // passed its deadline.
  auto start = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  std::thread drip([&] {
    for (size_t byte = 0; byte < header.size() && !done; ++byte) {
      for (auto& c : slow) c->send(std::string_view(&header[byte], 1));
      std::this_thread::sleep_for(1s);
    }
  });
  // The worst time is kept, since a mean over 40 requests would hide a single stall. The pauses
  // alone add up to six seconds, during which the slow clients hold their connections.
  std::chrono::steady_clock::duration worst{};
  for (int i = 0; i < 40; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    RawResponse r = fetch(6660, "GET /maintenance HTTP/1.1\r\nHost: normal\r\n\r\n");
    worst = std::max(worst, std::chrono::steady_clock::now() - t0);
    EXPECT_EQ(r.status, 200);
    std::this_thread::sleep_for(150ms);
  }
  // Under emulation every first run of a code path is translated first, which alone can take
  // longer than a native answer's whole budget.
  EXPECT_LT(worst, serverUnderTest().emulated() ? 500ms : 100ms);
  std::printf("slowest normal answer with 1000 slow clients: %.1f ms\n",
              std::chrono::duration<double, std::milli>(worst).count());

  // Each slow connection is closed at the header deadline, ten seconds after it began.
  std::this_thread::sleep_until(start + 12s);
  size_t closed = 0;
  for (auto& c : slow) closed += peerClosed(c->fd());
  // Stops the drip early, so that join waits for at most the current round instead of the rest of
  // the header.
  done = true;
  drip.join();
  EXPECT_EQ(closed, slow.size());
}

TEST(Hostile, SlowHttpTestKeepsTheServiceAvailable) {
  // The shell prints a path only when it finds the tool, so empty output means there is nothing to
  // run.
  if (runCommand("command -v slowhttptest").empty())
    GTEST_SKIP() << "slowhttptest is not installed";
  Process server = startServer(serverUnderTest().vostrane, "/tmp");
  ASSERT_TRUE(waitForPort(6660));
  struct Mode {
    const char* name;
    const char* flags;
  } modes[] = {
      {"slowloris", "-H -c 300 -r 150 -i 2 -l 12"},
      {"slow read", "-X -c 300 -r 150 -w 10 -y 20 -n 2 -z 32 -k 3 -l 12"},
      {"range", "-R -c 300 -r 150 -a 10 -b 3000 -l 12"},
  };
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    std::string out = runCommand(std::string("slowhttptest ") + m.flags +
                                 " -p 3 -u http://127.0.0.1:6660/static/error.css 2>&1");
    // Colour sequences inside the report could split the phrases searched for below.
    out = std::regex_replace(out, std::regex("\x1b\\[[0-9;]*m"), "");
    // Both checks are needed: output with neither phrase, as when the tool fails to start, must
    // not pass.
    EXPECT_NE(out.find("service available:   YES"), std::string::npos) << out;
    EXPECT_EQ(out.find("service available:   NO"), std::string::npos) << out;
    EXPECT_TRUE(server.waitExit(0ms) == std::nullopt) << "the server is still running";
  }
}

TEST(Hostile, SoakLeavesMemoryAndDescriptorsWhereTheyWere) {
  raiseOwnDescriptorLimit();
  const char* env = std::getenv("SOAK_SECONDS");
  int seconds = env ? std::atoi(env) : 8;
  Process server = startServer(serverUnderTest().vostrane, "/tmp");
  ASSERT_TRUE(waitForPort(6660));
  // Four processes with four threads each give sixteen concurrent loops. A process that printed no
  // tally counts as failed too.
  auto load = [](int s) {
    std::vector<std::thread> clients;
    std::atomic<int> failed{0};
    for (int i = 0; i < 4; ++i)
      clients.emplace_back([&failed, s] {
        std::string out =
            runCommand(std::string(SOAK_CLIENT) + " 6660 " + std::to_string(s) + " 4");
        if (out.find("failures 0") == std::string::npos) ++failed;
        std::printf("soak client: %s", out.c_str());
      });
    for (auto& c : clients) c.join();
    return failed.load();
  };
  // The first load fills caches and buffers that stay allocated, so the baseline taken after it
  // doesn't mistake them for growth.
  EXPECT_EQ(load(2), 0) << "warm-up";
  std::this_thread::sleep_for(3s);  // lingering closes end
  long rssWarm = residentKiB(server.pid());
  long fdsIdle = openDescriptors(server.pid());
  EXPECT_EQ(load(seconds), 0);
  std::this_thread::sleep_for(3s);
  long rssAfter = residentKiB(server.pid());
  long fdsAfter = openDescriptors(server.pid());
  std::printf("soak: RSS %ld KiB after warm-up, %ld KiB after %d s; descriptors %ld then %ld\n",
              rssWarm, rssAfter, seconds, fdsIdle, fdsAfter);
  EXPECT_FALSE(server.waitExit(0ms)) << "alive";
  // Memory may grow by a tenth, for example from 10000 to 11000 KiB, whereas the descriptors below
  // must match exactly.
  EXPECT_LE(rssAfter, rssWarm * 11 / 10);
  EXPECT_EQ(fdsAfter, fdsIdle);
}

TEST(Hostile, WithItsDescriptorsTakenByIdleConnectionsANewClientIsServedWithinASecond) {
  // 1,024 descriptors, and more keep-alive clients than they can hold, each idle after one
  // answer: the oldest idle ones make way, so that a new client is not left in the backlog.
  if (!isExecutableFile("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit (util-linux) is missing";
  raiseOwnDescriptorLimit();
  std::vector<std::string> words = serverUnderTest().command(serverUnderTest().vostrane);
  words.insert(words.begin(), {"--nofile=1024:1024", "--"});
  Process server("/usr/bin/prlimit", "/tmp", words);
  ASSERT_TRUE(waitForPort(6660));
  constexpr int kIdle = 1'100;
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<Client>(6660));
    if (idle.back()->connected()) idle.back()->send("GET / HTTP/1.1\r\nHost: idle\r\n\r\n");
  }
  std::this_thread::sleep_for(500ms);
  const auto start = std::chrono::steady_clock::now();
  RawResponse r = fetch(6660, "GET / HTTP/1.1\r\nHost: new\r\n\r\n");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(took, 1s) << "the new client waited "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
  int closed = 0;
  for (auto& c : idle)
    if (c->readToEnd(0ms).closed) ++closed;
  EXPECT_GT(closed, 0) << "idle connections made way";
  EXPECT_LT(closed, kIdle);
  EXPECT_TRUE(server.waitForLog("idle connections for new ones", 2s)) << server.stderrText();
}
