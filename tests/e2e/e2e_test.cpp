// SPDX-License-Identifier: Apache-2.0
// The real executables on port 6660, started from a directory other than the source tree.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "client.hpp"
#include "container.hpp"
#include "process.hpp"
#include "server_under_test.hpp"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string curl(const std::string& args) { return runCommand("curl -s --max-time 5 " + args); }

// Holds port 6660 the way another program would.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(6660);
    sa.sin6_addr = in6addr_any;
    bound_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 16) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// The ELF header's e_machine: 62 for x86-64, 183 for arm64; 0 for anything else.
unsigned elfMachine(const std::string& path) {
  std::string header = readFile(path).substr(0, 20);
  if (header.size() < 20 || header.compare(0, 4,
                                           "\x7f"
                                           "ELF") != 0)
    return 0;
  return static_cast<unsigned char>(header[18]) | static_cast<unsigned char>(header[19]) << 8;
}

}  // namespace

// Says what the rest of this file runs, and fails plainly when an override names nothing.
TEST(EndToEnd, ServerUnderTestIsThere) {
  const ServerUnderTest& under = serverUnderTest();
  for (const std::string& binary : {under.vostrane, under.tools}) {
    EXPECT_TRUE(isExecutableFile(binary)) << binary << " is not there: build it first";
    unsigned machine = elfMachine(binary);
    if (under.emulated()) {
      EXPECT_NE(machine, elfMachine("/proc/self/exe"))
          << binary << " is emulated but of this machine's kind";
    } else {
      EXPECT_EQ(machine, elfMachine("/proc/self/exe")) << binary;
    }
    std::printf("server under test: %s (ELF machine %u)\n", binary.c_str(), machine);
  }
  for (const std::string& word : under.runner) std::printf("started through: %s\n", word.c_str());
  if (under.emulated()) {
    EXPECT_TRUE(isExecutableFile(under.runner.front())) << under.runner.front();
  }
}

TEST(EndToEnd, StartsLogsAndServes) {
  Process server = startServer(serverUnderTest().vostrane, "/tmp");
  ASSERT_TRUE(waitForPort(6660));
  // The line goes out by the log's own thread, which a busy machine may run after the port
  // opens.
  EXPECT_TRUE(server.waitForLog("Starting Server at :6660\n"));
  EXPECT_TRUE(std::regex_match(
      server.stderrText(),
      std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Starting Server at :6660\n)")))
      << server.stderrText();
  std::string page = curl("-H 'Host: site1' http://127.0.0.1:6660/");
  EXPECT_NE(page.find("No website exists at site1.  Check the address and try again."),
            std::string::npos);
  EXPECT_NE(page.find("\xF0\x9F\x8C\x90"), std::string::npos);
  EXPECT_EQ(
      curl("-o /dev/null -w '%{http_code} %{content_type}' 'http://[::1]:6660/error/404.html'"),
      "404 text/html; charset=utf-8");
}

TEST(EndToEnd, EachBinaryShowsItsOwnDefaultSymbol) {
  struct Case {
    std::string binary;
    std::string_view symbol, other;
  } cases[] = {
      {serverUnderTest().vostrane, "\xF0\x9F\x8C\x90", "\xF0\x9F\x9B\xA0\xEF\xB8\x8F"},
      {serverUnderTest().tools, "\xF0\x9F\x9B\xA0\xEF\xB8\x8F", "\xF0\x9F\x8C\x90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binary);
    Process server = startServer(c.binary, "/");
    ASSERT_TRUE(waitForPort(6660));
    std::string page = curl("http://127.0.0.1:6660/");
    EXPECT_NE(page.find("aria-hidden=\"true\">" + std::string(c.symbol) + "</div>"),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find(c.other), std::string::npos);
    std::string maintenance = curl("http://127.0.0.1:6660/maintenance");
    EXPECT_NE(maintenance.find("\xF0\x9F\x9B\xA0\xEF\xB8\x8F"), std::string::npos);
    EXPECT_EQ(curl("http://127.0.0.1:6660/static/error.css"),
              readFile(std::string(VOSTRANE_SOURCE_DIR) + "/src/static/error.css"));
    server.terminate();
  }
}

TEST(EndToEnd, ErrorPagesWithCurl) {
  Process server = startServer(serverUnderTest().vostrane, "/tmp");
  ASSERT_TRUE(waitForPort(6660));
  struct Case {
    std::string path, status, title;
  } cases[] = {
      {"/error/404.html", "404", "Page Not Found"},
      {"/error/418", "418", "I&#39;m a teapot \xE2\x98\x95"},
      {"/error/299", "299", "Error 299"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string out = curl("-w '\\n%{http_code}' http://127.0.0.1:6660" + c.path);
    EXPECT_TRUE(out.ends_with("\n" + c.status)) << out;
    EXPECT_NE(out.find("<h1 id=\"error-title\">" + c.title + "</h1>"), std::string::npos);
  }
}

TEST(EndToEnd, PortTakenByAnotherProgram) {
  PortHolder holder;
  ASSERT_TRUE(holder.bound());
  Process server = startServer(serverUnderTest().vostrane, "/tmp");
  EXPECT_EQ(server.waitExit(5s), 1);
  EXPECT_TRUE(std::regex_match(
      server.stderrText(),
      std::regex(
          R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Starting Server at :6660\n)"
          R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} listen tcp :6660: bind: Address already in use\n)")))
      << server.stderrText();
}

TEST(EndToEnd, SecondCopyFailsToBind) {
  Process first = startServer(serverUnderTest().vostrane, "/tmp");
  ASSERT_TRUE(waitForPort(6660));
  Process second = startServer(serverUnderTest().vostrane, "/tmp");
  EXPECT_EQ(second.waitExit(5s), 1);
  EXPECT_NE(second.stderrText().find("Starting Server at :6660\n"), std::string::npos);
  EXPECT_NE(second.stderrText().find("listen tcp :6660: bind: Address already in use\n"),
            std::string::npos);
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' http://127.0.0.1:6660/maintenance"), "200")
      << "the first copy serves on";
}

TEST(EndToEnd, HeaderDeadlineIsTenSeconds) {
  Process server = startServer(serverUnderTest().vostrane, "/tmp");
  ASSERT_TRUE(waitForPort(6660));
  Client slow(6660);
  slow.send("GET / HTTP/1.1\r\nHost: x\r\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.waitForClose(15s));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 9s);
  EXPECT_LE(waited, 12s);
}

TEST(EndToEnd, RunningOutOfDescriptorsIsLoggedOnceAndRecovered) {
  std::vector<std::string> command = serverUnderTest().command(serverUnderTest().vostrane);
  command.insert(command.begin(), "--nofile=128:128");
  Process server("/usr/bin/prlimit", "/tmp", command);
  ASSERT_TRUE(waitForPort(6660));
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 200; ++i) clients.push_back(std::make_unique<Client>(6660));
  ASSERT_TRUE(server.waitForLog("http: accept error: Too many open files"));
  double cpuBefore = server.cpuSeconds();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(server.cpuSeconds() - cpuBefore, 0.2) << "waiting for descriptors does not spin";
  std::string log = server.stderrText();
  size_t lines = 0;
  for (size_t at = log.find("accept error"); at != std::string::npos;
       at = log.find("accept error", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log;

  clients.clear();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' http://127.0.0.1:6660/"), "200");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(server.waitExit(0ms)) << "still running";
}

// Each loop holds descriptors of its own: under a small limit the loops are fewer, and most of
// the limit is left to the connections.
TEST(EndToEnd, ServesUnderASmallDescriptorLimit) {
  std::vector<std::string> command = serverUnderTest().command(serverUnderTest().vostrane);
  command.insert(command.begin(), "--nofile=64:64");
  Process server("/usr/bin/prlimit", "/tmp", command);
  ASSERT_TRUE(waitForPort(6660)) << server.stderrText();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 36; ++i) clients.push_back(std::make_unique<Client>(6660));
  for (auto& client : clients) {
    client->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client->readResponse().status, 200);
  }
  EXPECT_EQ(server.stderrText().find("accept error"), std::string::npos) << server.stderrText();
}

// A crowd must never make the kernel grow the descriptor table of the running server: growing
// it waits out an RCU grace period while every loop that accepts waits too. The table is sized
// at start for the raised limit, or for 65,536 where the limit is higher.
TEST(EndToEnd, DescriptorTableIsSizedForTheLimitAtStart) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  const size_t hard = own.rlim_max == RLIM_INFINITY ? 1u << 20 : own.rlim_max;
  struct Case {
    std::string limit;  // prlimit's soft:hard
    size_t atLeast;
  } cases[] = {
      {"256:" + std::to_string(hard), std::min<size_t>(hard, 65536)},
      {"128:128", 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    std::vector<std::string> command = serverUnderTest().command(serverUnderTest().vostrane);
    command.insert(command.begin(), "--nofile=" + c.limit);
    Process server("/usr/bin/prlimit", "/tmp", command);
    ASSERT_TRUE(waitForPort(6660));
    std::string status = readFile("/proc/" + std::to_string(server.pid()) + "/status");
    std::smatch slots;
    ASSERT_TRUE(std::regex_search(status, slots, std::regex("FDSize:\\s+(\\d+)"))) << status;
    EXPECT_GE(std::stoul(slots[1]), c.atLeast);
    EXPECT_LE(std::stoul(slots[1]), std::max<size_t>(2 * c.atLeast, 1024)) << "no more than asked";
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' http://127.0.0.1:6660/"), "200");
  }
}

// A copy of `binary` that any user may run, in a directory of its own under /tmp: the tree
// it was built in may be closed to others.
std::string copyForAnyUser(const std::string& binary) {
  char dir[] = "/tmp/vostrane-e2e-XXXXXX";
  if (::mkdtemp(dir) == nullptr || ::chmod(dir, 0755) != 0) return {};
  const std::string copy = std::string(dir) + "/vostrane";
  std::filesystem::copy_file(binary, copy);
  std::filesystem::permissions(copy, std::filesystem::perms(0755));
  return copy;
}

// Under a limit on threads the server serves with the loops it could start a thread for, and
// with no others. The limit counts the threads of one user: one that runs nothing else.
TEST(EndToEnd, ServesWithTheThreadsItCanStart) {
  if (serverUnderTest().emulated()) GTEST_SKIP() << "the emulator starts threads of its own";
  if (::geteuid() != 0) GTEST_SKIP() << "running the server as another user needs root";
  if (std::thread::hardware_concurrency() < 4) GTEST_SKIP() << "needs 4 CPUs";
  const std::string copy = copyForAnyUser(serverUnderTest().vostrane);
  ASSERT_FALSE(copy.empty());
  // Four loops wanted; four threads allowed: the first, the log's, and two loops.
  Process server("/usr/bin/taskset", "/tmp",
                 {"-c", "0-3", "/usr/bin/setpriv", "--reuid=61357", "--regid=61357",
                  "--clear-groups", "/usr/bin/prlimit", "--nproc=4:4", copy});
  ASSERT_TRUE(waitForPort(6660)) << server.stderrText();
  ASSERT_TRUE(server.waitForLog("threads: cannot start a thread")) << server.stderrText();
  std::smatch started;
  const std::string log = server.stderrText();
  ASSERT_TRUE(std::regex_search(log, started, std::regex("serving with (\\d+) of 4 threads")))
      << log;
  EXPECT_GE(std::stoi(started[1]), 1);
  EXPECT_LT(std::stoi(started[1]), 4);
  // Connections arrive on every loop left and are spread among them: none may wait on a loop
  // that has no thread.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 40; ++i) clients.push_back(std::make_unique<Client>(6660));
  for (int round = 0; round < 3; ++round)
    for (auto& client : clients) {
      client->send("GET /error/404 HTTP/1.1\r\nHost: h\r\n\r\n");
      ASSERT_EQ(client->readResponse().status, 404);
    }
  ::kill(server.pid(), SIGTERM);
  EXPECT_TRUE(server.waitExit(5s)) << "stops as it does with all its loops";
  std::filesystem::remove_all(std::filesystem::path(copy).parent_path());
}

// Under a limit on address space the loops' stacks leave most of it to the connections, and
// the memory budget is what is left of it: a crowd of large unfinished headers is refused with
// 431s before memory runs out, and a normal client is still served.
TEST(EndToEnd, UnderAnAddressSpaceLimitTheLargestHeadersAreRefused) {
  if (serverUnderTest().emulated()) GTEST_SKIP() << "the emulator's own mappings take the limit";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory takes the limit";
#endif
  // The tighter limit leaves less than half of itself once the stacks are mapped, which the
  // budget must know.
  for (int mebibytes : {64, 40}) {
    SCOPED_TRACE(mebibytes);
    std::vector<std::string> command = serverUnderTest().command(serverUnderTest().vostrane);
    command.insert(command.begin(), "--as=" + std::to_string(mebibytes << 20));
    Process server("/usr/bin/prlimit", "/tmp", command);
    ASSERT_TRUE(waitForPort(6660)) << server.stderrText();
    EXPECT_EQ(server.stderrText().find("cannot start a thread"), std::string::npos)
        << "every loop has its thread: " << server.stderrText();
    // 600 headers of 60 KB: 36 MB, over half of what the limit leaves.
    const std::string part = "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(60000, 'a');
    std::vector<std::unique_ptr<Client>> crowd;
    for (int i = 0; i < 600; ++i) {
      crowd.push_back(std::make_unique<Client>(6660));
      crowd.back()->send(part);
    }
    ASSERT_TRUE(server.waitForLog("http: over the memory budget; shed")) << server.stderrText();
    Client normal(6660);
    normal.send("GET /error/404 HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(normal.readResponse().status, 404);
    // Each client is looked at once, well within the header's 10 s: those still held have
    // nothing yet, the others their 431.
    size_t refused = 0, other = 0;
    for (auto& client : crowd) {
      Client::Ending end = client->readToEnd(1ms);
      if (end.data.rfind("HTTP/1.1 431 ", 0) == 0)
        ++refused;
      else if (end.closed)
        ++other;
    }
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(other, 0u) << "a connection closed without its 431: memory ran out first";
    EXPECT_EQ(server.stderrText().find("out of memory"), std::string::npos) << server.stderrText();
  }
}

TEST(EndToEnd, TerminateFinishesAnswersInFlightThenEndsBySignal) {
  Process server = startServer(serverUnderTest().vostrane, "/tmp");
  ASSERT_TRUE(waitForPort(6660));
  // Slow readers with small buffers, each owed far more than the socket buffers hold.
  constexpr int kClients = 8, kRequests = 300;
  std::vector<std::unique_ptr<Client>> readers;
  std::string batch;
  for (int i = 0; i < kRequests; ++i) batch += "GET /static/error.css HTTP/1.1\r\nHost: h\r\n\r\n";
  for (int i = 0; i < kClients; ++i) {
    readers.push_back(std::make_unique<Client>(6660, "127.0.0.1", 4096));
    readers.back()->send(batch);
  }
  Client idle(6660);
  idle.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(idle.readResponse().status, 200);

  std::this_thread::sleep_for(200ms);
  ::kill(server.pid(), SIGTERM);
  EXPECT_TRUE(idle.waitForClose(1s)) << "idle keep-alive connections are closed at once";

  for (auto& reader : readers) {
    std::string data;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(reader->fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(1ms);
    }
    auto responses = parseResponses(data);
    ASSERT_FALSE(responses.empty());
    const std::string css = readFile(std::string(VOSTRANE_SOURCE_DIR) + "/src/static/error.css");
    size_t whole = 0;
    for (const auto& r : responses) whole += r.status == 200 && r.body == css;
    EXPECT_EQ(whole, responses.size()) << "every answer started arrived whole";
    std::string reassembled;
    for (const auto& r : responses) {
      reassembled += r.statusLine + "\r\n";
      for (const auto& [n, v] : r.headers) reassembled += n + ": " + v + "\r\n";
      reassembled += "\r\n" + r.body;
    }
    EXPECT_EQ(reassembled.size(), data.size()) << "no partial answer at the end";
    // Either every request was answered, or the last answer announced the close.
    if (responses.size() < kRequests) {
      EXPECT_EQ(responses.back().header("Connection"), "close");
    }
  }
  EXPECT_EQ(server.waitExit(12s), 128 + SIGTERM) << "ends by the signal it was sent";
  Client after(6660);
  EXPECT_FALSE(after.connected());
}

TEST(EndToEnd, StaticBinaryServesFromAnEmptyRoot) {
  const ServerUnderTest& under = serverUnderTest();
  if (runCommand("ldd '" + under.vostrane + "' 2>&1").find("not a dynamic executable") ==
      std::string::npos)
    GTEST_SKIP() << "built without VOSTRANE_STATIC";
  if (::geteuid() != 0) GTEST_SKIP() << "entering an empty root with chroot needs root";
  char dir[] = "/tmp/vostrane-root-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string root = dir;
  ASSERT_EQ(std::system(("cp '" + under.vostrane + "' " + root + "/vostrane").c_str()), 0);
  // Nothing but the binary: no libraries, no templates, no stylesheet on disk. An emulated
  // binary needs its emulator beside it, which is as static as the binary.
  std::vector<std::string> command = {root};
  for (const std::string& word : under.runner) {
    if (word.front() != '/') continue;
    std::string inside =
        (std::filesystem::path("/") / std::filesystem::path(word).filename()).string();
    ASSERT_EQ(std::system(("cp '" + word + "' " + root + inside).c_str()), 0);
    command.push_back(inside);
  }
  command.push_back("/vostrane");
  {
    Process server("/usr/sbin/chroot", "/", command);
    ASSERT_TRUE(waitForPort(6660)) << server.stderrText();
    EXPECT_NE(curl("http://127.0.0.1:6660/").find("\xF0\x9F\x8C\x90"), std::string::npos);
    EXPECT_EQ(curl("http://127.0.0.1:6660/static/error.css"),
              readFile(std::string(VOSTRANE_SOURCE_DIR) + "/src/static/error.css"));
  }
  std::system(("rm -rf " + root).c_str());
}

TEST(EndToEnd, ImageRunsReadOnlyWithoutCapabilities) {
  if (std::string why = whyNoContainer(); !why.empty()) GTEST_SKIP() << why;
  TestImage image("test");
  ASSERT_TRUE(image.built()) << image.buildOutput();
  const std::string name = "vostrane-test-" + std::to_string(::getpid());
  std::string size = runCommand("podman image inspect " + image.tag() + " --format '{{.Size}}'");
  std::printf("image size: %s", size.c_str());
  // What an operator would run, with the runtime and limits these machines need.
  std::string run = runCommand(TestImage::run() + "-d --name " + name +
                               " --read-only --cap-drop=ALL -p 127.0.0.1:16660:6660 " +
                               image.tag() + " 2>&1; echo rc=$?");
  EXPECT_NE(run.find("rc=0"), std::string::npos) << run;
  std::string page;
  for (int i = 0; i < 50 && page.empty(); ++i) {
    page = curl("http://127.0.0.1:16660/error/404");
    if (page.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(page.find("Page Not Found"), std::string::npos) << page;
  EXPECT_NE(runCommand("podman logs " + name + " 2>&1").find("Starting Server at :6660"),
            std::string::npos);
  runCommand("podman --runtime runc rm -f " + name + " >/dev/null 2>&1");
}
