// SPDX-License-Identifier: Apache-2.0
// Checks that the bench's reference server answers what vostrane answers, byte for byte but for
// the Date's value (which must still be a current IMF-fixdate), over the requests the bench
// makes and a few it could: each path the reference knows under several hosts, keep-alive and
// `Connection: close`, pipelined batches (one asking to close halfway), a request cut across
// writes and a batch whose answers overflow the socket's buffer. A failure means the reference
// no longer gives vostrane's bytes and its figures are no limit: copy the new bytes into
// reference_server.cpp.
//
//   reference_check VOSTRANE REFERENCE [REFERENCE_PORT]
// Starts both (vostrane on its port 6660, the reference on REFERENCE_PORT, default 6662) and
// stops them afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Fixed here because vostrane is started without a port argument.
constexpr int vostranePort = 6660;

// The caller owns the returned descriptor and must close it; -1 means no connection, with nothing
// left open.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Shows only that something accepts connections: no request is sent. main uses it both to refuse a
// port already taken and to wait until the servers are up.
bool answers(int port) {
  int fd = connectTo(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Returns the child's pid, or -1 if fork failed, which stop() in main skips. The command is taken
// by value because execv wants writable char pointers, and the strings behind them must live until
// the call. execv does not search PATH, so a server has to be named by its path.
pid_t start(std::vector<std::string> command) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    std::perror("exec");
    // _exit leaves the parent's buffered output and exit handlers alone. The parent does not look
    // at this status: a server that could not be run shows up as the start deadline passing.
    _exit(127);
  }
  return pid;
}

struct Case {
  std::string name;
  std::vector<std::string> writes;  // sent one after the other, a pause between them
  size_t answers;                   // expected, in order
  bool closes;                      // the server must end the connection after them
};

// The end of the answer starting at `at`, or npos while it is incomplete.
size_t answerEnd(std::string_view bytes, size_t at) {
  size_t headEnd = bytes.find("\r\n\r\n", at);
  if (headEnd == std::string_view::npos) return std::string_view::npos;
  std::string_view head = bytes.substr(at, headEnd - at);
  size_t field = head.find("\r\nContent-Length: ");
  // An answer without this field never counts as complete, so exchange() waits for it until its
  // deadline.
  if (field == std::string_view::npos) return std::string_view::npos;
  // 18 is the length of "\r\nContent-Length: ". The number is followed by a CR in the buffer,
  // which stops strtoul. With the head ending at 100 and a length of 50, the answer ends at 100 +
  // 4 + 50 = 154.
  size_t length = std::strtoul(head.data() + field + 18, nullptr, 10);
  size_t end = headEnd + 4 + length;
  return end <= bytes.size() ? end : std::string_view::npos;
}

size_t countAnswers(std::string_view bytes) {
  size_t count = 0;
  // The end of one answer is the start of the next; at the end of the bytes no further head is
  // found and the walk stops.
  for (size_t at = 0; (at = answerEnd(bytes, at)) != std::string_view::npos;) ++count;
  return count;
}

// Runs one case against a server; returns its answers, or nothing with `error` set.
std::optional<std::string> exchange(int port, const Case& c, std::string& error) {
  int fd = connectTo(port);
  if (fd < 0) return error = "cannot connect", std::nullopt;
  // Everything is written before the first recv, so the answers to a large batch pile up on the
  // server's side, which is what the 400-request case relies on.
  for (size_t i = 0; i < c.writes.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string_view left = c.writes[i];
    while (!left.empty()) {
      ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
      if (n <= 0) return ::close(fd), error = "send failed", std::nullopt;
      left.remove_prefix(static_cast<size_t>(n));
    }
  }
  std::string got;
  bool eof = false;
  auto deadline = Clock::now() + std::chrono::seconds(3);
  // A keep-alive case stops as soon as enough answers are in. A closing case reads on to the end
  // of the stream, since the close itself is being checked; a server that leaves the connection
  // open costs the full three seconds.
  while (Clock::now() < deadline && !(countAnswers(got) >= c.answers && !c.closes)) {
    pollfd p{fd, POLLIN, 0};
    // The short timeout brings the loop back to its deadline even when nothing arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      eof = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // After this walk `at` is the end of the last complete answer, so any difference from got.size()
  // is a partial or stray tail.
  size_t count = countAnswers(got), at = 0;
  for (size_t i = 0; i < count; ++i) at = answerEnd(got, at);
  if (count < c.answers) {
    error = std::to_string(count) + " complete answers of " + std::to_string(c.answers);
    return std::nullopt;
  }
  if (count > c.answers || at != got.size())
    return error = "bytes beyond the answers", std::nullopt;
  if (c.closes && !eof) return error = "connection left open", std::nullopt;
  return got;
}

// Replaces each Date's value by a marker once it is shown to be a current IMF-fixdate.
bool normalizeDates(std::string& bytes, std::string& error) {
  const std::string_view field = "\r\nDate: ";
  for (size_t at = 0; (at = bytes.find(field, at)) != std::string::npos;) {
    // From here `at` is the start of the value, which stays valid after the replacement, so the
    // next search goes on from the marker.
    at += field.size();
    size_t end = bytes.find("\r\n", at);
    std::string value = bytes.substr(at, end - at);
    tm parts{};
    const char* rest = ::strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    // strptime is looser than the format, taking a one-digit day for instance, so the length is
    // checked too: "Sun, 06 Nov 1994 08:49:37 GMT" has 29 characters.
    if (value.size() != 29 || rest == nullptr || *rest != '\0') {
      return error = "Date is not an IMF-fixdate: " + value, false;
    }
    // timegm reads the fields as UTC; mktime would shift them by the local time zone.
    time_t when = ::timegm(&parts);
    if (std::abs(std::difftime(when, ::time(nullptr))) > 10) {
      return error = "Date is not current: " + value, false;
    }
    // The two servers are asked one after the other, so their seconds may differ; with the marker
    // in place the rest can be compared directly.
    bytes.replace(at, end - at, "<date>");
  }
  return true;
}

std::string printable(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '\r')
      out += "\\r";
    else if (ch == '\n')
      out += "\\n";
    else
      out += ch;
  }
  return out;
}

// `extra` must be whole header lines, each with its own CRLF, because the blank line follows it
// directly.
std::string request(std::string_view path, std::string_view host, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n" +
         std::string(extra) + "\r\n";
}

std::vector<Case> cases() {
  const std::vector<std::string_view> hosts = {"bench.example", "a", "Z9", "x1.y2.example"};
  const std::vector<std::string_view> paths = {
      "/",    "/maintenance", "/error/404",      "/error/404.html", "/static/error.css",
      "/a/b", "/?q=1",        "/maintenance?x=1"};
  std::vector<Case> all;
  // 4 hosts, 8 paths and 2 ways to end make 64 cases; the five below bring the total to 69.
  for (std::string_view host : hosts) {
    for (std::string_view path : paths) {
      std::string at = std::string(path) + " for " + std::string(host);
      all.push_back({"keep-alive " + at, {request(path, host)}, 1, false});
      all.push_back({"close " + at, {request(path, host, "Connection: close\r\n")}, 1, true});
    }
  }
  std::string batch;
  for (size_t i = 0; i < 16; ++i)
    batch += request(paths[i % paths.size()], hosts[i % hosts.size()]);
  all.push_back({"16 pipelined", {batch}, 16, false});
  std::string closing;
  for (size_t i = 0; i < 8; ++i) {
    closing += request(paths[i], hosts[i % hosts.size()], i == 4 ? "Connection: close\r\n" : "");
  }
  // The last three requests must go unanswered: a sixth answer would fail as bytes beyond the
  // answers.
  all.push_back({"8 pipelined, the fifth asking to close", {closing}, 5, true});
  // The cuts fall inside a field name and just before the blank line.
  all.push_back({"a request cut across three writes",
                 {"GET /maintenance HTTP/1.1\r\nHo", "st: bench.example\r\n", "\r\n"},
                 1,
                 false});
  all.push_back({"field names in other cases, more fields",
                 {"GET / HTTP/1.1\r\nhost: bench.example\r\nUser-Agent: check/1\r\nAccept: "
                  "*/*\r\nconnection: Close\r\n\r\n"},
                 1,
                 true});
  std::string many;
  // 400 requests of 55 bytes are only 22,000 bytes to send, but each asks for the whole
  // stylesheet.
  for (int i = 0; i < 400; ++i) many += request("/static/error.css", "bench.example");
  all.push_back({"400 pipelined stylesheets, more than the socket holds", {many}, 400, false});
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: reference_check VOSTRANE REFERENCE [REFERENCE_PORT]\n");
    return 2;
  }
  int referencePort = argc > 3 ? std::atoi(argv[3]) : 6662;
  // Checked before the fork, as a server left running on either port would be compared in place of
  // the one started here.
  for (int port : {vostranePort, referencePort}) {
    if (answers(port)) {
      std::fprintf(stderr, "reference_check: something already answers on port %d\n", port);
      return 1;
    }
  }
  pid_t servers[] = {start({argv[1]}), start({argv[2], std::to_string(referencePort), "2"})};
  auto stop = [&servers] {
    for (pid_t pid : servers) {
      // The test matters: kill with a pid of -1, from a failed fork, would signal every process
      // this user may signal. Both servers are signalled before either is waited for, so they shut
      // down side by side.
      if (pid > 0) ::kill(pid, SIGTERM);
    }
    for (pid_t pid : servers) {
      if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
  };
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!(answers(vostranePort) && answers(referencePort))) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "reference_check: the servers did not start\n");
      stop();
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int failures = 0;
  std::vector<Case> all = cases();
  for (const Case& c : all) {
    std::string error;
    std::optional<std::string> expected = exchange(vostranePort, c, error);
    // An unacceptable Date is treated like a failed exchange, with `error` giving the reason.
    if (expected && !normalizeDates(*expected, error)) expected.reset();
    if (!expected) {
      std::printf("FAIL %s: vostrane: %s\n", c.name.c_str(), error.c_str());
      ++failures;
      continue;
    }
    std::optional<std::string> got = exchange(referencePort, c, error);
    if (got && !normalizeDates(*got, error)) got.reset();
    if (!got) {
      std::printf("FAIL %s: reference: %s\n", c.name.c_str(), error.c_str());
      ++failures;
      continue;
    }
    if (*got != *expected) {
      size_t at = 0;
      while (at < got->size() && at < expected->size() && (*got)[at] == (*expected)[at]) ++at;
      // Up to 60 bytes before the difference are shown, 120 in all: a difference at 200 prints 140
      // to 259. If one answer is a prefix of the other, `at` is the shorter length, which substr
      // still accepts.
      size_t from = at > 60 ? at - 60 : 0;
      std::printf(
          "FAIL %s: the answers differ from byte %zu\n  vostrane:  ...%s\n  reference: ...%s\n",
          c.name.c_str(), at, printable(expected->substr(from, 120)).c_str(),
          printable(got->substr(from, 120)).c_str());
      ++failures;
    }
  }
  stop();
  if (failures > 0) {
    std::printf("%d of %zu cases differ: reference_server.cpp no longer answers vostrane's bytes\n",
                failures, all.size());
    return 1;
  }
  std::printf("the reference answers vostrane's bytes in all %zu cases\n", all.size());
  return 0;
}
