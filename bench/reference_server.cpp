// SPDX-License-Identifier: Apache-2.0
// The bench's limit: about the least work a server on this kernel can do to give vostrane's
// answers, so that `make bench` can say how far vostrane is from it on every row.
//
// Edge-triggered epoll, one loop per CPU, all waiting on one loopback listener with
// EPOLLEXCLUSIVE, so that a new connection wakes one loop and never moves between loops. A
// request is read up to its blank line and only its target, Host and Connection are looked at;
// the answer is the bytes vostrane sends for that path, with the current Date. All answers to
// one read go out in one send, in order; `Connection: close` is answered and then the
// connection closed. Nothing is validated, the Host is put into the page unescaped (the bench
// sends plain names), request bodies are not understood and nothing times out: none of that is
// work a limit should pay for.
//
//   reference_server PORT [LOOPS] [--reuseport]
//
// LOOPS defaults to the CPUs in the affinity mask; loop i is pinned to the i-th of them.
// --reuseport gives each loop a listener of its own on the port (SO_REUSEPORT) instead. It was
// measured the slower for a new connection per request, by 10 to 30 % on 4 cores: the kernel
// hashes each connection to one loop's queue, which may hold a backlog while another loop idles,
// where with one queue the loop that is free takes the next.
//
// Paths: /static/error.css, /maintenance, /error/404 (and /error/404.html); every other path
// gets the default page, as in vostrane, except other codes under /error/, which this server
// does not know and answers as 404. The pages are vostrane's own, fetched from it;
// reference_check compares the two servers' answers byte for byte, the Date's value aside, so
// a page changed in vostrane fails that check until it is copied here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// The pages as vostrane (the globe build) sends them; a host page is split where the Host goes.
constexpr std::string_view defaultBeforeHost = R"page(<!DOCTYPE html>
<html lang="en">
<head>
    <meta charset="UTF-8">
    <meta name="viewport" content="width=device-width, initial-scale=1">
    <title>Does not exist</title>
    <link rel="stylesheet" href="static/error.css">
</head>
<body>
    <main class="error-container" role="main" aria-labelledby="error-title" aria-describedby="error-desc">
        <div class="error-code" aria-hidden="true">🌐</div>
        <div class="error-message">
            <h1 id="error-title">Does not exist</h1>
            <p id="error-desc">
                No website exists at )page";
constexpr std::string_view defaultAfterHost = R"page(.  Check the address and try again.
            </p>
        </div>
    </main>
</body>
</html>
)page";
constexpr std::string_view maintenanceBeforeHost = R"page(<!DOCTYPE html>
<html lang="en">
<head>
    <meta charset="UTF-8">
    <meta name="viewport" content="width=device-width, initial-scale=1">
    <title>Under Maintenance</title>
    <link rel="stylesheet" href="static/error.css">
</head>
<body>
    <main class="error-container" role="main" aria-labelledby="error-title" aria-describedby="error-desc">
        <div class="error-code" aria-hidden="true">🛠️</div>
        <div class="error-message">
            <h1 id="error-title">Under Maintenance</h1>
            <p id="error-desc">
                )page";
constexpr std::string_view maintenanceAfterHost =
    R"page( is under scheduled maintenance.  Check back later.
            </p>
        </div>
    </main>
</body>
</html>
)page";
constexpr std::string_view notFoundPage = R"page(<!DOCTYPE html>
<html lang="en">
<head>
    <meta charset="UTF-8">
    <meta name="viewport" content="width=device-width, initial-scale=1">
    <title>Page Not Found</title>
    <link rel="stylesheet" href="/static/error.css">
</head>
<body>
    <main class="error-container" role="main" aria-labelledby="error-title" aria-describedby="error-desc">
        <div class="error-code" aria-hidden="true">404</div>
        <div class="error-message">
            <h1 id="error-title">Page Not Found</h1>
            <p id="error-desc">
                We looked everywhere but couldn’t find that page. Double-check the link?
            </p>
            <a href="/" class="btn">Return to Homepage</a>
        </div>
    </main>
</body>
</html>
)page";
constexpr std::string_view styleSheet = R"css(*,
*::before,
*::after {
    box-sizing: border-box;
    margin: 0;
    padding: 0;
}

html,
body {
    height: 100%;
    font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Oxygen, Ubuntu, Cantarell, "Open Sans", "Helvetica Neue", sans-serif;
    background: #f5f7fa;
    color: #2e3a59;
    display: flex;
    align-items: center;
    justify-content: center;
    padding: 1rem;
}

.error-container {
    max-width: 360px;
    text-align: center;
    padding: 2rem;
    background: #ffffff;
    border: 1px solid #d1d9e6;
    border-radius: 12px;
    box-shadow: 0 10px 25px rgba(46, 58, 89, 0.1);
}

.error-code {
    font-size: 6rem;
    font-weight: 700;
    color: #6c757d;
    margin-bottom: 1rem;
    user-select: none;
}

.error-message h1 {
    font-size: 1.75rem;
    font-weight: 600;
    margin-bottom: 0.5rem;
}

.error-message p {
    font-size: 1rem;
    color: #495057;
    line-height: 1.4;
    margin-bottom: 1.5rem;
}

.btn {
    display: inline-block;
    padding: 0.6rem 1.6rem;
    font-weight: 600;
    font-size: 1rem;
    color: #ffffff;
    background: linear-gradient(to right, #4a90e2, #357ABD);
    border-radius: 8px;
    text-decoration: none;
    transition: background 0.3s ease;
    box-shadow: 0 4px 12px rgba(53, 122, 189, 0.4);
}

.btn:hover,
.btn:focus {
    background: linear-gradient(to right, #357ABD, #2c5a9c);
    box-shadow: 0 6px 20px rgba(44, 90, 156, 0.6);
    outline: none;
}
)css";

// One answer shape: everything but the Date's value, the Content-Length's value, the Host and
// whether `Connection: close` is sent. The header order is vostrane's, which differs between
// pages and the stylesheet.
struct Answer {
  std::string_view statusLine = {};
  std::string_view beforeLength = {};  // header lines between Date and Content-Length
  std::string_view afterClose = {};    // header lines after the place of `Connection: close`
  std::string_view body = {};          // the whole body, or its part before the Host
  std::string_view afterHost = {};     // the body's part after the Host
  bool hasHost = false;
};

constexpr std::string_view ok = "HTTP/1.1 200 OK\r\n";
constexpr std::string_view htmlType = "Content-Type: text/html; charset=utf-8\r\n";
// What every page says to caches and crawlers, and what it varies on.
constexpr std::string_view pageLines =
    "Cache-Control: no-store\r\nX-Robots-Tag: noindex\r\nVary: X-Code, X-Format\r\n";
constexpr Answer defaultAnswer{.statusLine = ok,
                               .beforeLength = htmlType,
                               .afterClose = pageLines,
                               .body = defaultBeforeHost,
                               .afterHost = defaultAfterHost,
                               .hasHost = true};
constexpr Answer maintenanceAnswer{.statusLine = ok,
                                   .beforeLength = htmlType,
                                   .afterClose = pageLines,
                                   .body = maintenanceBeforeHost,
                                   .afterHost = maintenanceAfterHost,
                                   .hasHost = true};
constexpr Answer notFoundAnswer{.statusLine = "HTTP/1.1 404 Not Found\r\n",
                                .beforeLength = htmlType,
                                .afterClose = pageLines,
                                .body = notFoundPage};
// vostrane makes the stylesheet's tag from its bytes when it is built: a new stylesheet brings a
// new tag, and reference_check says so.
constexpr Answer styleAnswer{
    .statusLine = ok,
    .afterClose =
        "Accept-Ranges: bytes\r\nETag: \"4de112f9eeb0d24df622b52c3f35b613\"\r\n"
        "Content-Type: text/css; charset=utf-8\r\n",
    .body = styleSheet};

const Answer& route(std::string_view path) {
  if (path == "/static/error.css") return styleAnswer;
  if (path == "/maintenance") return maintenanceAnswer;
  if (path.starts_with("/error/")) return notFoundAnswer;
  return defaultAnswer;
}

bool equalsLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool containsClose(std::string_view value) {
  for (size_t i = 0; i + 5 <= value.size(); ++i)
    if (equalsLower(value.substr(i, 5), "close")) return true;
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Request {
  std::string_view path;
  std::string_view host;
  bool close = false;
};

// The length of the first request in `data` up to and with its blank line, or 0 while that line
// has not arrived.
size_t parseRequest(std::string_view data, Request& request) {
  size_t skipped = 0;
  while (data.substr(skipped).starts_with("\r\n")) skipped += 2;  // RFC 9112 §2.2
  size_t end = data.find("\r\n\r\n", skipped);
  if (end == std::string_view::npos) return 0;
  std::string_view head = data.substr(skipped, end + 2 - skipped);
  size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  size_t space = line.find(' ');
  std::string_view target = space == std::string_view::npos ? "" : line.substr(space + 1);
  target = target.substr(0, target.find(' '));
  request = Request{target.substr(0, target.find('?')), "", false};
  for (size_t at = lineEnd + 2; at < head.size();) {
    size_t next = head.find("\r\n", at);
    std::string_view field = head.substr(at, next - at);
    at = next + 2;
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = field.substr(0, colon);
    if (equalsLower(name, "host"))
      request.host = trim(field.substr(colon + 1));
    else if (equalsLower(name, "connection"))
      request.close = containsClose(field.substr(colon + 1));
  }
  return end + 4;
}

constexpr size_t dateLength = 29;  // IMF-fixdate, RFC 9110 §5.6.7

struct Loop {
  int epoll = -1;
  int listener = -1;
  std::string out;  // the answers to one read, sent with one call
  std::vector<char> in = std::vector<char>(64 * 1024);
  char date[dateLength + 1] = {};
  time_t dateSecond = -1;

  void refreshDate() {
    time_t now = ::time(nullptr);
    if (now == dateSecond) return;
    dateSecond = now;
    tm parts{};
    ::gmtime_r(&now, &parts);
    ::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  }

  void append(const Answer& a, std::string_view host, bool close) {
    size_t length = a.body.size() + (a.hasHost ? host.size() + a.afterHost.size() : 0);
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, length);
    (void)ec;
    out.append(a.statusLine).append("Date: ").append(date, dateLength).append("\r\n");
    out.append(a.beforeLength).append("Content-Length: ").append(digits, end).append("\r\n");
    if (close) out.append("Connection: close\r\n");
    out.append(a.afterClose).append("\r\n").append(a.body);
    if (a.hasHost) out.append(host).append(a.afterHost);
  }
};

// Bytes a client may leave before its blank line; beyond that the connection is dropped.
constexpr size_t maxPending = 64 * 1024;

struct Connection {
  explicit Connection(int socket) : fd(socket) {}
  int fd;
  std::string in;         // a request's start still waiting for its blank line
  std::string out;        // answers the socket had no room for; reading waits until they are out
  bool closing = false;   // a request asked to close and has its answer
  bool draining = false;  // half-closed after that answer, reading until the client closes
  bool noDelay = false;
};

// Every step below returns whether the connection is still open.
bool finish(Connection* c) {
  ::close(c->fd);
  delete c;
  return false;
}

// After the answer to a request that asked to close: bytes the client sent behind it would make
// close() reset the answer away, so those connections are half-closed and read to their end.
bool closeAfterAnswer(Loop& loop, Connection* c, bool unread);

bool flush(Connection* c, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(c->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    if (n < 0) n = 0;
    bytes.remove_prefix(static_cast<size_t>(n));
    if (bytes.empty()) break;
    // An answer split across sends must not wait for the client's acknowledgement.
    if (!c->noDelay) {
      int on = 1;
      ::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      c->noDelay = true;
    }
    c->out.assign(bytes);
    return true;
  }
  c->out.clear();
  return true;
}

bool onReadable(Loop& loop, Connection* c) {
  const size_t capacity = loop.in.size();
  for (;;) {
    if (!c->out.empty()) return true;  // resumed once the socket has taken them
    ssize_t n = ::recv(c->fd, loop.in.data(), capacity, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return finish(c);
    if (c->draining) {
      if (static_cast<size_t>(n) < capacity) return true;
      continue;
    }
    std::string_view data(loop.in.data(), static_cast<size_t>(n));
    if (!c->in.empty()) data = c->in.append(data);
    loop.out.clear();
    size_t used = 0;
    for (Request request; !c->closing;) {
      size_t length = parseRequest(data.substr(used), request);
      if (length == 0) break;
      used += length;
      loop.append(route(request.path), request.host, request.close);
      c->closing = request.close;
    }
    bool unread = used < data.size();
    if (!c->closing) {
      if (c->in.empty())
        c->in.assign(data.substr(used));
      else
        c->in.erase(0, used);
      if (c->in.size() > maxPending) return finish(c);
    }
    if (!loop.out.empty() && !flush(c, loop.out)) return finish(c);
    if (c->closing) {
      if (!c->out.empty()) return true;
      return closeAfterAnswer(loop, c, unread || static_cast<size_t>(n) == capacity);
    }
    // A read shorter than the buffer emptied the socket: the next byte brings a new edge.
    if (static_cast<size_t>(n) < capacity) return true;
  }
}

bool closeAfterAnswer(Loop& loop, Connection* c, bool unread) {
  if (!unread) return finish(c);
  ::shutdown(c->fd, SHUT_WR);
  c->draining = true;
  c->in = std::string();
  return onReadable(loop, c);
}

bool onWritable(Loop& loop, Connection* c) {
  if (c->out.empty()) return true;
  std::string pending = std::move(c->out);
  c->out.clear();
  if (!flush(c, pending)) return finish(c);
  if (!c->out.empty()) return true;
  // The read that stopped for these answers may have left requests in the socket: no new edge
  // will report them.
  if (c->closing) return closeAfterAnswer(loop, c, true);
  return onReadable(loop, c);
}

int openListener(int port, bool reusePort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (reusePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void run(Loop& loop) {
  epoll_event events[256];
  for (;;) {
    int count = ::epoll_wait(loop.epoll, events, 256, -1);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::perror("epoll_wait");
    loop.refreshDate();
    for (int i = 0; i < count; ++i) {
      auto* c = static_cast<Connection*>(events[i].data.ptr);
      if (c == nullptr) {
        // Level-triggered, so the rest of the backlog is reported again, but only after every
        // connection ready before it: a batch per report, as vostrane takes, or a crowd of new
        // connections waits seconds behind thousands of busy ones.
        for (int accepted = 0; accepted < 64; ++accepted) {
          int fd = ::accept4(loop.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          // The request is often in by the time its connection is accepted: answered at once,
          // a connection that closes after one answer never costs a registration with epoll,
          // and a registration made after the read still reports what arrives in between.
          c = new Connection(fd);
          if (!onReadable(loop, c)) continue;
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
          ev.data.ptr = c;
          if (::epoll_ctl(loop.epoll, EPOLL_CTL_ADD, fd, &ev) != 0) finish(c);
        }
        continue;
      }
      // An error or hang-up shows in the next recv or send.
      uint32_t what = events[i].events;
      if (what & EPOLLOUT && !c->out.empty()) {
        onWritable(loop, c);
        continue;  // reading resumed there if it could
      }
      if (what & (EPOLLIN | EPOLLERR | EPOLLHUP)) onReadable(loop, c);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: reference_server PORT [LOOPS] [--reuseport]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  bool reusePort = false;
  int loops = 0;
  for (int i = 2; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--reuseport")
      reusePort = true;
    else
      loops = std::atoi(argv[i]);
  }
  cpu_set_t mask;
  CPU_ZERO(&mask);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
  if (loops <= 0) loops = cpus.empty() ? 1 : static_cast<int>(cpus.size());

  std::vector<Loop> all(static_cast<size_t>(loops));
  int sharedListener = reusePort ? -1 : openListener(port, false);
  for (Loop& loop : all) {
    loop.listener = reusePort ? openListener(port, true) : sharedListener;
    loop.epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (loop.listener < 0 || loop.epoll < 0) {
      std::fprintf(stderr, "reference_server: cannot listen on 127.0.0.1:%d: %s\n", port,
                   std::strerror(errno));
      return 1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | (reusePort ? 0u : EPOLLEXCLUSIVE);
    ev.data.ptr = nullptr;
    ::epoll_ctl(loop.epoll, EPOLL_CTL_ADD, loop.listener, &ev);
    loop.out.reserve(64 * 1024);
    loop.refreshDate();
  }
  std::vector<std::thread> threads;
  for (size_t i = 0; i < all.size(); ++i) {
    threads.emplace_back([&all, &cpus, i] {
      if (!cpus.empty()) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus[i % cpus.size()], &one);
        ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
      }
      run(all[i]);
    });
  }
  for (std::thread& t : threads) t.join();
  return 1;
}
