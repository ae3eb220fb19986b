// SPDX-License-Identifier: Apache-2.0
// The real binary where operators run it: behind haproxy, with a reader of standard error
// that stops reading, stopped for a restart, and as the first process of a PID namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "client.hpp"
#include "container.hpp"
#include "flood.hpp"
#include "process.hpp"
#include "server_under_test.hpp"

namespace {

// The server with its standard error on a pipe that the test reads only when it chooses. With
// `full`, the pipe is full before the server starts: its first line already waits for a reader.
class ServerOnAPipe {
 public:
  explicit ServerOnAPipe(bool full = false) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    logRead_ = fds[0];
    if (full) {
      // Lines of 64 bytes, as many as the pipe holds: one write of that much fills it whole.
      int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
      std::string filler;
      while (static_cast<int>(filler.size()) < capacity) filler += std::string(63, '.') + "\n";
      filler.resize(static_cast<size_t>(capacity));
      [[maybe_unused]] ssize_t n = ::write(fds[1], filler.data(), filler.size());
    }
    std::vector<std::string> words = serverUnderTest().command(serverUnderTest().vostrane);
    server_.emplace(words.front(), "/tmp", std::vector<std::string>(words.begin() + 1, words.end()),
                    fds[1]);
    ::close(fds[1]);
  }
  ~ServerOnAPipe() {
    server_.reset();
    ::close(logRead_);
  }
  std::string readLog() {
    std::string text;
    ::fcntl(logRead_, F_SETFL, O_NONBLOCK);
    for (int quiet = 0; quiet < 30;) {
      char buffer[65536];
      ssize_t n = ::read(logRead_, buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
        quiet = 0;
      } else {
        ++quiet;
        std::this_thread::sleep_for(10ms);
      }
    }
    return text;
  }

 private:
  int logRead_ = -1;
  std::optional<Process> server_;
};

std::string get(std::string_view path, std::string_view host = "h") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
}

}  // namespace

TEST(Deployed, AStalledLogReaderCostsTheLoopsNothing) {
  // Each /error/000 ends its connection with a line in the log, or with its count among those
  // suppressed. Nobody reads the log, whose pipe is full from the start: a loop that waited for
  // it would serve nobody.
  ServerOnAPipe server(true);
  ASSERT_TRUE(waitForPort(6660));
  constexpr int kFlooders = 4, kEach = 1500;
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0}, flooding{kFlooders};
  std::vector<std::thread> flooders;
  for (int t = 0; t < kFlooders; ++t)
    flooders.emplace_back([&] {
      for (int i = 0; i < kEach && !stop; ++i) {
        Client c(6660);
        c.send(get("/error/000"));
        if (c.waitForClose(2s)) ++faults;
      }
      --flooding;
    });
  std::chrono::steady_clock::duration slowest{};
  int served = 0, failed = 0;
  while (flooding > 0) {
    auto start = std::chrono::steady_clock::now();
    RawResponse r = fetch(6660, get("/"));
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    if (r.status == 200) {
      ++served;
    } else {
      ++failed;
      stop = true;  // one is enough to tell, and the flood need not go on
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  for (auto& t : flooders) t.join();
  EXPECT_EQ(failed, 0) << "a plain GET went unanswered while the log was stalled";
  if (failed != 0) return;
  EXPECT_EQ(faults.load(), kFlooders * kEach) << "every /error/000 ended its connection";
  EXPECT_LT(slowest, 1s);
  std::cout << "plain GETs during the flood: " << served << ", slowest "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms\n";

  // Reading again, the log has whole lines after the filler, and says how many it could not
  // keep or would not write. The count of those it would not write is said within a second.
  std::this_thread::sleep_for(1500ms);
  std::string log = server.readLog();
  const std::string filler = std::string(63, '.') + "\n";
  while (log.starts_with(filler)) log.erase(0, filler.size());
  std::regex line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (http: fault serving 127\.0\.0\.1:\d+: .*|log: dropped \d+ lines? while standard error was not taking them|log: suppressed \d+ lines? that clients caused, beyond 5 a second|Starting Server at :6660))");
  size_t faultLines = 0;
  unsigned long long dropped = 0, suppressed = 0;
  std::istringstream lines(log);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    if (m[1].str().rfind("http: fault", 0) == 0) ++faultLines;
    if (m[1].str().rfind("log: dropped", 0) == 0) dropped += std::stoull(m[1].str().substr(13));
    if (m[1].str().rfind("log: suppressed", 0) == 0)
      suppressed += std::stoull(m[1].str().substr(16));
  }
  EXPECT_GT(suppressed, 0u);
  EXPECT_EQ(faultLines + dropped + suppressed, static_cast<size_t>(kFlooders * kEach))
      << "each fault written or counted";
}

TEST(Deployed, StopWaitsOnlyForAnswersInFlight) {
  Process server = startServer(serverUnderTest().vostrane, "/tmp");
  ASSERT_TRUE(waitForPort(6660));
  Client halfHeader(6660);
  halfHeader.send("GET / HTTP/1.1\r\nHost: h\r\nX-Half: ");
  Client leftover(6660);
  leftover.send("\r\n");
  Client idle(6660);
  idle.send(get("/"));
  ASSERT_EQ(idle.readResponse().status, 200);
  // One answer in flight: a header that came whole, its body still arriving.
  auto posting = std::make_unique<Client>(6660);
  posting->send("POST /maintenance HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n12345");
  std::this_thread::sleep_for(200ms);

  auto start = std::chrono::steady_clock::now();
  ::kill(server.pid(), SIGTERM);
  EXPECT_TRUE(halfHeader.waitForClose(1s)) << "part of a header is owed nothing";
  EXPECT_TRUE(leftover.waitForClose(1s));
  EXPECT_TRUE(idle.waitForClose(1s));
  std::this_thread::sleep_for(300ms);
  posting->send("67890");
  RawResponse answered = posting->readResponse();
  EXPECT_EQ(answered.status, 200) << "the request in flight is answered";
  EXPECT_EQ(answered.header("Connection"), "close");
  posting.reset();  // as a client does once told the connection ends
  EXPECT_EQ(server.waitExit(3s), 128 + SIGTERM);
  auto stopped = std::chrono::steady_clock::now() - start;
  EXPECT_LT(stopped, 2s);
  std::cout << "stopped in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(stopped).count() << " ms\n";

  // A restart has the port back at once.
  Process next = startServer(serverUnderTest().vostrane, "/tmp");
  ASSERT_TRUE(waitForPort(6660, 3s));
  EXPECT_EQ(fetch(6660, get("/")).status, 200);
}

TEST(Deployed, AsTheFirstProcessOfAPidNamespaceItEndsWith128PlusTheSignal) {
  if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace of its own needs root";
  if (serverUnderTest().emulated())
    GTEST_SKIP() << "under an emulator, the emulator would be the first process";
  if (runCommand("unshare --pid --fork true && echo yes") != "yes\n")
    GTEST_SKIP() << "unshare cannot make a PID namespace here";
  // As PID 1 the server cannot be ended by a signal without a handler, even its own.
  std::vector<std::string> words = serverUnderTest().command(serverUnderTest().vostrane);
  words.insert(words.begin(), {"--pid", "--fork", "--kill-child"});
  Process unshare("/usr/bin/unshare", "/tmp", words);
  ASSERT_TRUE(unshare.waitForLog("Starting Server at :6660"));
  ASSERT_TRUE(waitForPort(6660));
  EXPECT_EQ(fetch(6660, get("/")).status, 200);
  pid_t inside = -1;
  for (int i = 0; i < 100 && inside <= 0; ++i) {
    std::string child = runCommand("pgrep -P " + std::to_string(unshare.pid()));
    inside = child.empty() ? -1 : std::stoi(child);
    if (inside <= 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(inside, 0);
  ::kill(inside, SIGTERM);
  EXPECT_EQ(unshare.waitExit(5s), 128 + SIGTERM);
  std::string log = unshare.stderrText();
  std::regex only(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Starting Server at :6660\n)");
  EXPECT_TRUE(std::regex_match(log, only)) << "a graceful stop adds no line: " << log;
}

TEST(Deployed, ConnectBehindHaproxyOpensNoTunnel) {
  // haproxy relays what the server's answer to CONNECT implies: a 2xx would turn the
  // connection into a tunnel, and the next request on it would pass by haproxy's rules.
  const std::string haproxy = "/usr/sbin/haproxy";
  if (!isExecutableFile(haproxy))
    GTEST_SKIP() << "haproxy is not installed (make test installs it as root)";
  char dir[] = "/tmp/vostrane-haproxy-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string config = std::string(dir) + "/haproxy.cfg";
  {
    std::ofstream out(config);
    out << "global\n  maxconn 100\n"
           "defaults\n  mode http\n  timeout connect 2s\n  timeout client 5s\n  timeout server 5s\n"
           "frontend front\n  bind 127.0.0.1:16661\n"
           "  http-request deny if { req.hdr(host) -i secret.example }\n"
           "  default_backend pages\n"
           "backend pages\n  server vostrane 127.0.0.1:6660\n";
  }
  Process server = startServer(serverUnderTest().vostrane, "/tmp");
  ASSERT_TRUE(waitForPort(6660));
  Process proxy(haproxy, dir, {"-f", config, "-db"});
  ASSERT_TRUE(waitForPort(16661)) << proxy.stderrText();

  // Through haproxy, the rule holds for a plain request.
  EXPECT_EQ(fetch(16661, get("/maintenance", "secret.example")).status, 403);

  Client c(16661);
  c.send("CONNECT h3:443 HTTP/1.1\r\nHost: h3:443\r\n\r\n");
  RawResponse r = c.readResponse();
  EXPECT_EQ(r.status, 501);
  EXPECT_FALSE(r.header("Content-Length") && r.status / 100 == 2);
  // Whatever haproxy made of the connection, the next request on it meets its rules.
  c.send(get("/maintenance", "secret.example"));
  Client::Ending rest = c.readToEnd(3s);
  EXPECT_EQ(rest.data.find("Under Maintenance"), std::string::npos) << rest.data;
  std::filesystem::remove_all(dir);
}

TEST(Deployed, AtItsMemoryLimitSlowHeadersAreShedAndTheServerLives) {
  // The memory limit the Deployment sets, and a crowd each holding most of a header's limit:
  // together far more than the limit. A server that kept them all would be killed by the
  // kernel (exit 137); this one refuses those holding the most and serves the others.
  if (std::string why = whyNoContainer(); !why.empty()) GTEST_SKIP() << why;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  constexpr int kClients = 1500;
  if (limit.rlim_cur < kClients + 100) GTEST_SKIP() << "this test may open too few descriptors";
  TestImage image("memory");
  ASSERT_TRUE(image.built()) << image.buildOutput();
  const std::string name = "vostrane-memory-" + std::to_string(::getpid());
  std::string run = runCommand(TestImage::run() + "-d --name " + name +
                               " --memory 64m --memory-swap 64m -p 127.0.0.1:16662:6660 " +
                               image.tag() + " 2>&1; echo rc=$?");
  struct Removal {
    std::string name;
    ~Removal() { runCommand("podman --runtime runc rm -f " + name + " >/dev/null 2>&1"); }
  } removal{name};
  if (run.find("rc=0") == std::string::npos && run.find("cgroup") != std::string::npos)
    GTEST_SKIP() << "no memory cgroup can be made here: " << run;
  ASSERT_NE(run.find("rc=0"), std::string::npos) << run;
  ASSERT_TRUE(waitForPort(16662));
  int before = 0;
  for (int i = 0; i < 50 && before != 200; ++i) {
    before = fetch(16662, get("/")).status;
    if (before != 200) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(before, 200);

  const std::string header = "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: " + std::string(60 * 1024, 'a');
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(16662));
    if (clients.back()->connected()) clients.back()->sendAll(header);
  }
  std::this_thread::sleep_for(1s);
  std::string state =
      runCommand("podman inspect " + name + " --format '{{.State.Running}} {{.State.OOMKilled}}'");
  EXPECT_EQ(state, "true false\n") << "killed at its memory limit";
  std::string usage = runCommand("podman stats --no-stream --format '{{.MemUsage}}' " + name);
  std::cout << kClients << " slow 60 KiB headers under 64 MiB: " << usage;
  EXPECT_EQ(fetch(16662, get("/")).status, 200) << "others are still served";

  int refused = 0, holding = 0;
  for (auto& c : clients) {
    Client::Ending end = c->readToEnd(0ms);
    if (end.data.rfind("HTTP/1.1 431 ", 0) == 0)
      ++refused;
    else if (!end.closed)
      ++holding;
  }
  std::cout << "refused with 431: " << refused << ", still held: " << holding << "\n";
  EXPECT_GT(refused, 0) << "those holding the most were refused";
  EXPECT_GT(holding, 0) << "not everyone was refused";
}

namespace {

// One kind of flood a hostile client can send cheaply: `connections` opened first, then each
// sent `bytes` (as far as the server takes them), none ever read.
struct FloodShape {
  std::string_view name;
  int connections;
  int receiveBuffer;  // the flood's SO_RCVBUF, 0 for the default
  std::string bytes;
};

std::string repeated(std::string_view piece, int times) {
  std::string s;
  s.reserve(piece.size() * static_cast<size_t>(times));
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

std::string sixteenRanges() {
  // Sixteen ranges of the stylesheet that neither overlap nor exceed it: a multipart answer.
  std::string ranges = "bytes=";
  for (int i = 0; i < 16; ++i) {
    if (i > 0) ranges += ',';
    ranges += std::to_string(i * 90);
    ranges += '-';
    ranges += std::to_string(i * 90 + 89);
  }
  return "GET /static/error.css HTTP/1.1\r\nHost: r\r\nRange: " + ranges + "\r\n\r\n";
}

std::string almostFullHeader() {
  std::string h = "GET / HTTP/1.1\r\nHost: h\r\nX-Fill: ";
  h.append(64 * 1024 - 1 - h.size(), 'a');
  return h;
}

// A number from a file of the container's cgroup or /proc, or 0.
std::uint64_t numberIn(const std::string& command) {
  std::string text = runCommand(command + " 2>/dev/null");
  return text.empty() ? 0 : std::strtoull(text.c_str(), nullptr, 10);
}

struct Measured {
  std::string state;  // podman's Running, OOMKilled and ExitCode
  std::uint64_t peak = 0, residentAfter = 0;
  double secondsToSmall = -1;  // from the flood's end until the RSS was below 8 MiB
  int probes = 0, probesAnswered = 0;
  std::chrono::milliseconds slowestProbe{0};
};

}  // namespace

TEST(Deployed, AtItsMemoryLimitEveryShapeOfFloodIsSurvivedAndItsMemoryGivenBack) {
  // The memory limit the Deployment sets, with 3 loops and with 15 (one per CPU of the set),
  // and the cheap floods that would each push a server without backpressure, without a count
  // of what a connection costs in all, or that gives memory back only after one loop's peak,
  // past it: the kernel would kill it (exit 137). Plain requests sent during each flood are
  // answered within a second, and once the flood is gone, so is the memory.
  if (std::string why = whyNoContainer(); !why.empty()) GTEST_SKIP() << why;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 19'500) GTEST_SKIP() << "this test opens 19,000 connections at once";
  const unsigned cpus = std::thread::hardware_concurrency();
  TestImage image("shapes");
  ASSERT_TRUE(image.built()) << image.buildOutput();

  const FloodShape shapes[] = {
      {"pipelined GETs never read", 2'000, 4096,
       repeated("GET / HTTP/1.1\r\nHost: p\r\n\r\n", 3'000)},
      {"a few header bytes each", 19'000, 0, "GET / HTTP/1.1\r\nHost: half"},
      {"16-range stylesheet requests never read", 2'000, 4096, repeated(sixteenRanges(), 200)},
      {"headers of 64 KiB - 1", 15'000, 0, almostFullHeader()},
  };
  int row = 0;
  for (unsigned loops : {3u, 15u}) {
    for (const FloodShape& shape : shapes) {
      ++row;
      SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(loops) + " loops");
      if (loops > cpus) {
        std::cout << shape.name << ", " << loops << " loops: skipped, " << cpus << " CPUs\n";
        continue;
      }
      const std::string name =
          "vostrane-bounded-" + std::to_string(::getpid()) + "-" + std::to_string(row);
      struct Removal {
        std::string name;
        ~Removal() { runCommand("podman --runtime runc rm -f " + name + " >/dev/null 2>&1"); }
      } removal{name};
      // In the test's own network: the server's port is this namespace's 6660.
      std::string run =
          runCommand(TestImage::run() + "-d --name " + name + " --memory 64m --memory-swap 64m " +
                     "--network=host --cpuset-cpus 0-" + std::to_string(loops - 1) + " " +
                     image.tag() + " 2>&1; echo rc=$?");
      if (run.find("rc=0") == std::string::npos && run.find("cgroup") != std::string::npos)
        GTEST_SKIP() << "no memory cgroup can be made here: " << run;
      ASSERT_NE(run.find("rc=0"), std::string::npos) << run;
      ASSERT_TRUE(waitForPort(6660));
      int before = 0;
      for (int i = 0; i < 50 && before != 200; ++i) {
        before = fetch(6660, get("/")).status;
        if (before != 200) std::this_thread::sleep_for(100ms);
      }
      ASSERT_EQ(before, 200);
      const std::string pid =
          runCommand("podman inspect " + name + " --format '{{.State.Pid}}' | tr -d '\\n'");
      const std::string cgroup =
          "/sys/fs/cgroup/memory" +
          runCommand("sed -n 's/^[0-9]*:memory://p' /proc/" + pid + "/cgroup | tr -d '\\n'");

      Measured m;
      {
        // Each flood from an address of its own, so that it finds every port free.
        const std::string source = "127.0." + std::to_string(row) + ".1";
        Flood flood(6660, source.c_str(), shape.connections, shape.receiveBuffer, 10s);
        std::atomic<bool> flooding{true};
        std::thread probe([&] {
          while (flooding.load()) {
            auto start = std::chrono::steady_clock::now();
            int status = fetch(6660, get("/")).status;
            auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            ++m.probes;
            if (status == 200) ++m.probesAnswered;
            m.slowestProbe = std::max(m.slowestProbe, took);
            // Read while the container lives: a killed one's cgroup goes with it.
            if (std::uint64_t peak = numberIn("cat " + cgroup + "/memory.max_usage_in_bytes"))
              m.peak = peak;
            std::this_thread::sleep_for(100ms);
          }
        });
        std::uint64_t sent = flood.sendAll(shape.bytes, 5s);
        std::this_thread::sleep_for(1s);
        flooding.store(false);
        probe.join();
        if (std::uint64_t peak = numberIn("cat " + cgroup + "/memory.max_usage_in_bytes"))
          m.peak = peak;
        std::cout << shape.name << ", " << loops << " loops: " << flood.connected() << " of "
                  << shape.connections << " connected, " << sent / 1024 << " KiB sent\n";
      }  // the flood ends: every connection reset
      const auto ended = std::chrono::steady_clock::now();
      for (;;) {
        m.residentAfter = numberIn("awk '/^RssAnon:/ {print $2 * 1024}' /proc/" + pid + "/status");
        auto since = std::chrono::duration<double>(std::chrono::steady_clock::now() - ended);
        if (m.residentAfter != 0 && m.residentAfter < 8u << 20) {
          m.secondsToSmall = since.count();
          break;
        }
        if (m.residentAfter == 0 || since > 30s) break;
        std::this_thread::sleep_for(250ms);
      }
      m.state = runCommand("podman inspect " + name +
                           " --format '{{.State.Running}} {{.State.OOMKilled}} "
                           "{{.State.ExitCode}}' | tr -d '\\n'");
      std::cout << "  state (running, OOM-killed, exit code): " << m.state << "; peak usage "
                << m.peak / 1024 << " KiB; anonymous RSS after " << m.residentAfter / 1024
                << " KiB, below 8 MiB after " << m.secondsToSmall << " s; probes "
                << m.probesAnswered << "/" << m.probes << " answered, slowest "
                << m.slowestProbe.count() << " ms" << std::endl;
      EXPECT_EQ(m.state, "true false 0") << "killed at its memory limit";
      EXPECT_GT(m.probes, 0);
      EXPECT_EQ(m.probesAnswered, m.probes) << "plain requests during the flood are answered";
      EXPECT_LT(m.slowestProbe, 1s) << "within a second";
      EXPECT_GE(m.secondsToSmall, 0)
          << "the memory is given back within 30 s: " << m.residentAfter / 1024 << " KiB";
      EXPECT_EQ(fetch(6660, get("/")).status, 200) << "and it serves on";
    }
  }
}
