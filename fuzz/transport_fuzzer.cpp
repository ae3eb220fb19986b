// SPDX-License-Identifier: Apache-2.0
// The whole server on loopback, its loops on two threads: a few connections at once, whose
// requests, cuts into writes, pauses and endings (half-close, reset) the input chooses. Every
// answer is checked: well-framed HTTP/1.1, in the order of its connection's requests, one
// each, showing its own request's Host and range; a connection the server closes said so or
// was refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "assets.hpp"
#include "byte_classes.hpp"
#include "fuzz_check.hpp"
#include "html.hpp"
#include "router.hpp"
#include "routes.hpp"
#include "server.hpp"
#include "template.hpp"

namespace {

using Clock = std::chrono::steady_clock;

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// Waits up to `limit` for `done()`.
template <typename Done>
bool waitFor(Done done, std::chrono::milliseconds limit) {
  for (auto until = Clock::now() + limit; !done();) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0);
  return fd;
}

// Marks what the handler saw on each answer: that a handler answered at all (the layer's own
// refusals carry nothing), the request's probe, and whether it was a HEAD.
class Site {
 public:
  Site() : templates_(build()) {
    registerRoutes(router_, templates_);
    ServerOptions o;
    o.port = 0;
    o.threads = 2;
    o.stream.lingerTimeout = std::chrono::milliseconds(500);
    server_ = std::make_unique<Server>(
        [this](ResponseWriter& w, const Request& r) {
          w.addHeader("X-Handled", "1");
          if (auto probe = r.header("X-Probe")) w.addHeader("X-Probe", *probe);
          if (r.isHead()) w.addHeader("X-Head", "1");
          router_.route(w, r);
        },
        o);
    Result<void> listening = server_->listen();
    if (!listening.ok()) std::fprintf(stderr, "listen: %s\n", listening.error().message.c_str());
    FUZZ_CHECK(listening.ok());
    thread_ = std::thread([this] { (void)server_->serve(); });
    settle();
  }
  void stop() {
    server_->stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->port(); }

 private:
  // One answered request shows the loops are running, with all they keep open while they
  // run; it then waits until the server has let that connection go.
  void settle();
  static TemplateSet build() {
    Result<TemplateSet> set = buildTemplateSet(templatesFS, "templates/*.html");
    FUZZ_CHECK(set.ok());
    return std::move(set.value());
  }
  TemplateSet templates_;
  Router router_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

void Site::settle() {
  int fd = connectTo(port());
  std::string_view request = "GET / HTTP/1.1\r\nHost: warm\r\nConnection: close\r\n\r\n";
  FUZZ_CHECK(::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(request.size()));
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
  // The server lets its end go once it sees ours closed; after that the count stays put.
  size_t last = openDescriptors();
  auto steadySince = Clock::now();
  waitFor(
      [&] {
        size_t n = openDescriptors();
        if (n != last) {
          last = n;
          steadySince = Clock::now();
        }
        return Clock::now() - steadySince > std::chrono::milliseconds(50);
      },
      std::chrono::seconds(1));
}

// Started once per process, and stopped at its exit before anything it uses is destroyed.
Site& site() {
  static Site* s = [] {
    auto* created = new Site;
    std::atexit([] { site().stop(); });
    return created;
  }();
  return *s;
}

std::string_view stylesheet() {
  static const std::string_view css = staticFiles.readFile("static/error.css").value();
  return css;
}

// Reads the input as a series of small choices; an input used up reads as zeros.
class Choices {
 public:
  Choices(const std::uint8_t* data, size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  size_t below(size_t n) { return n == 0 ? 0 : (byte() | size_t{byte()} << 8) % n; }

 private:
  const std::uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// One request as sent, and what its answer must show.
struct Ask {
  enum class Kind { Page, Maintenance, Sheet, ErrorPage, Listing, Raw };
  Kind kind = Kind::Page;
  std::string host;
  bool head = false;
  bool close = false;
  std::optional<std::pair<size_t, size_t>> range;  // first and last byte asked for
  int status = 200;
  std::string bytes;
};

Ask chooseAsk(Choices& in, const std::string& probe) {
  Ask a;
  std::uint8_t kind = in.byte(), flags = in.byte();
  // Mostly valid host characters, and a few that must be refused.
  static constexpr std::string_view kHostChars =
      "abcdefghijklmnopqrstuvwxyz0123456789-.:&'+~!_[]%<\"/ ";
  for (size_t i = 0, n = in.below(16); i < n; ++i)
    a.host += kHostChars[in.below(kHostChars.size())];
  a.head = flags & 1;
  a.close = flags & 2;
  std::string method = a.head ? "HEAD" : "GET", target, fields, body;
  switch (kind % 6) {
    case 0:
    case 1: {
      a.kind = Ask::Kind::Page;
      static const char* paths[] = {"/", "/a/b", "/x?y=z", "/maintenance/", "/error/", "/static/"};
      target = kind % 6 == 0 ? "/" : paths[in.below(std::size(paths))];
      if (target == "/error/") {
        a.kind = Ask::Kind::ErrorPage;
        a.status = 503;
      } else if (target == "/static/") {
        a.kind = Ask::Kind::Listing;
      }
      if (!a.head && (flags & 4)) {
        method = "POST";
        size_t n = in.below(300);
        if (flags & 8) {
          fields += "Transfer-Encoding: chunked\r\n";
          char size[16];
          std::snprintf(size, sizeof size, "%zx", n);
          if (n > 0) body = std::string(size) + "\r\n" + std::string(n, 'c') + "\r\n";
          body += "0\r\n\r\n";
        } else {
          fields += "Content-Length: " + std::to_string(n) + "\r\n";
          body.assign(n, 'b');
        }
      }
      break;
    }
    case 2:
      a.kind = Ask::Kind::Maintenance;
      target = "/maintenance";
      break;
    case 3: {
      a.kind = Ask::Kind::Sheet;
      target = "/static/error.css";
      size_t size = stylesheet().size();
      // Ranges are for GET; what HEAD makes of one is not checked here.
      switch (a.head ? 0 : flags >> 4 & 3) {
        case 0:
          break;
        case 1: {
          size_t first = in.below(size), last = first + in.below(size - first);
          a.range = {first, last};
          fields += "Range: bytes=" + std::to_string(first) + "-" + std::to_string(last) + "\r\n";
          break;
        }
        case 2: {
          size_t first = in.below(size);
          a.range = {first, size - 1};
          fields += "Range: bytes=" + std::to_string(first) + "-\r\n";
          break;
        }
        default: {
          size_t suffix = 1 + in.below(size);
          a.range = {size - suffix, size - 1};
          fields += "Range: bytes=-" + std::to_string(suffix) + "\r\n";
          break;
        }
      }
      a.status = a.range ? 206 : 200;
      break;
    }
    case 4: {
      a.kind = Ask::Kind::ErrorPage;
      static const int codes[] = {200, 400, 401, 403, 404, 410, 418, 429,
                                  451, 500, 502, 503, 504, 599, 999};
      a.status = codes[in.below(std::size(codes))];
      target = "/error/" + std::to_string(a.status) + (flags & 4 ? ".html" : "");
      break;
    }
    default: {
      // Bytes of the input's own: whatever they make of the connection, later answers on it
      // can only be checked for framing and order.
      a.kind = Ask::Kind::Raw;
      for (size_t i = 0, n = 1 + in.below(64); i < n; ++i) a.bytes += static_cast<char>(in.byte());
      return a;
    }
  }
  if (flags & 64) fields += "X-Pad: " + std::string(in.below(200), 'p') + "\r\n";
  if (a.close) fields += "Connection: close\r\n";
  std::string host = "Host: " + a.host + "\r\n";
  a.bytes = method + " " + target + " HTTP/1.1\r\n" +
            (flags & 128 ? fields + host : host + fields) + "X-Probe: " + probe + "\r\n\r\n" + body;
  return a;
}

enum class Ending { HalfClose, Reset, CloseWhenAnswered };

struct Connection {
  int fd = -1;
  std::string nonce;  // this connection's part of every probe it sends
  std::vector<Ask> asks;
  std::string script;  // every request, back to back
  size_t sent = 0;
  Ending ending = Ending::HalfClose;
  size_t resetAt = 0;  // with Ending::Reset: after this many bytes
  bool raw = false;    // some of its bytes are the input's own
  bool ended = false;  // half-closed or reset by us
  bool peerClosed = false;
  bool peerClosedFirst = false;  // before we half-closed or reset
  bool reset = false;
  std::string received;
};

[[noreturn]] void fail(const Connection& c, const std::string& what) {
  std::fprintf(stderr, "transport: %s\n  sent: ", what.c_str());
  for (char ch : c.script.substr(0, c.sent)) std::fputc(ch == '\r' ? '~' : ch, stderr);
  std::fprintf(stderr, "\n  received: ");
  for (char ch : c.received) std::fputc(ch == '\r' ? '~' : ch, stderr);
  std::fprintf(stderr, "\n");
  FUZZ_CHECK(!"the transport broke a rule");
  std::abort();
}

std::string_view headerValue(std::string_view block, std::string_view name) {
  size_t at = 0;
  while (at < block.size()) {
    size_t end = block.find("\r\n", at);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(at, end - at);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        equalsIgnoreCase(line.substr(0, name.size()), name))
      return byte_class::trimOws(line.substr(name.size() + 1));
    at = end + 2;
  }
  return {};
}

// What is wrong with an answer to `ask`, if anything.
std::optional<std::string> mismatch(const Ask& ask, int status, std::string_view headers,
                                    std::string_view body) {
  if (status != ask.status)
    return "status " + std::to_string(status) + " for " + std::to_string(ask.status);
  if (ask.close && headerValue(headers, "Connection") != "close")
    return std::string("no Connection: close");
  if (ask.head) return std::nullopt;
  std::string host;
  // The field's value as the server reads it: without the spaces around it.
  appendEscapedHtml(host, byte_class::trimOws(ask.host));
  switch (ask.kind) {
    case Ask::Kind::Page:
      if (body.find("No website exists at " + host + ".") == std::string_view::npos)
        return "not the page for " + host;
      break;
    case Ask::Kind::Maintenance:
      if (body.find(host + " is under scheduled maintenance.") == std::string_view::npos)
        return "not the maintenance page for " + host;
      break;
    case Ask::Kind::ErrorPage:
      if (body.find(std::string(">") + std::to_string(ask.status) + "</div>") ==
          std::string_view::npos)
        return std::string("not the error page for its status");
      break;
    case Ask::Kind::Sheet: {
      std::string_view css = stylesheet();
      if (!ask.range) {
        if (body != css || !headerValue(headers, "Content-Range").empty())
          return std::string("not the whole stylesheet");
        break;
      }
      auto [first, last] = *ask.range;
      std::string range = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                          std::to_string(css.size());
      if (headerValue(headers, "Content-Range") != range ||
          body != css.substr(first, last - first + 1))
        return "not " + range;
      break;
    }
    case Ask::Kind::Listing:
      if (body.find("error.css") == std::string_view::npos)
        return std::string("not the listing of /static/");
      break;
    case Ask::Kind::Raw:
      break;
  }
  return std::nullopt;
}

// Checks everything one connection received against what it sent.
void checkConnection(const Connection& c) {
  std::string_view out = c.received;
  size_t firstRaw = c.asks.size();
  for (size_t i = 0; i < c.asks.size(); ++i)
    if (c.asks[i].kind == Ask::Kind::Raw && i < firstRaw) firstRaw = i;
  long lastProbe = -1;
  bool closing = false;  // an answer said the connection ends
  bool refused = false;
  while (!out.empty()) {
    if (closing) fail(c, "bytes after an answer that closed the connection");
    size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      // An answer cut short is only possible when we reset the connection ourselves.
      if (c.reset) break;
      fail(c, "an answer without the end of its header");
    }
    std::string_view block = out.substr(0, end + 2);
    out.remove_prefix(end + 4);
    std::string_view statusLine = block.substr(0, block.find("\r\n"));
    if (statusLine.size() < 13 || statusLine.substr(0, 9) != "HTTP/1.1 " || statusLine[12] != ' ')
      fail(c, "a malformed status line");
    int status = 0;
    for (int i = 9; i < 12; ++i) {
      if (statusLine[i] < '0' || statusLine[i] > '9') fail(c, "a malformed status code");
      status = status * 10 + (statusLine[i] - '0');
    }
    std::string_view headers = block.substr(statusLine.size() + 2);
    for (size_t at = 0; at < headers.size();) {
      size_t e = headers.find("\r\n", at);
      std::string_view line = headers.substr(at, e - at);
      if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos ||
          line.find(':') == std::string_view::npos)
        fail(c, "a malformed header line");
      at = e + 2;
    }
    if (status < 200) fail(c, "an interim answer, which no request asks for");

    bool handled = !headerValue(headers, "X-Handled").empty();
    bool head = !headerValue(headers, "X-Head").empty();
    closing = headerValue(headers, "Connection") == "close";
    if (!handled) {
      // The layer's own answer to a request it refuses: it ends the connection.
      if (!closing) fail(c, "a refusal that does not close");
      refused = true;
    }
    std::string_view length = headerValue(headers, "Content-Length");
    std::string_view body;
    if (status == 204 || status == 304) {
      if (!length.empty()) fail(c, "a Content-Length on an answer that has no body");
    } else {
      if (length.empty() || length.size() > 9 ||
          length.find_first_not_of("0123456789") != std::string_view::npos)
        fail(c, "an answer without a Content-Length");
      size_t n = std::stoul(std::string(length));
      // A refusal of a HEAD has no content either, and it is the last answer: none follows it
      // for the check below to take as its text.
      if (!handled && out.empty()) head = true;
      if (!head) {
        if (out.size() < n) {
          if (c.reset) break;
          fail(c, "a body shorter than its Content-Length");
        }
        body = out.substr(0, n);
        out.remove_prefix(n);
      }
    }

    std::string_view probe = headerValue(headers, "X-Probe");
    if (probe.empty()) {
      if (handled && !c.raw) fail(c, "an answer without its request's probe");
      continue;
    }
    if (!probe.starts_with(c.nonce)) fail(c, "an answer carrying another connection's probe");
    long index = std::stol(std::string(probe.substr(c.nonce.size())));
    if (index <= lastProbe || index >= static_cast<long>(c.asks.size()))
      fail(c, "an answer out of order");
    lastProbe = index;
    // Input bytes of the fuzzer's own may have run into what follows them.
    if (static_cast<size_t>(index) >= firstRaw) continue;
    const Ask& ask = c.asks[static_cast<size_t>(index)];
    if (head != ask.head) fail(c, "an answer to HEAD that was not, or the other way round");
    if (auto what = mismatch(ask, status, headers, body))
      fail(c, "answer " + std::to_string(index) + ": " + *what);
  }

  if (c.peerClosedFirst && !closing && !c.raw) fail(c, "closed by the server without saying so");
  if (closing && !c.peerClosed && !c.reset) fail(c, "said it would close, and did not");
  // With every request well-formed and nothing refused, each is answered before the close.
  if (!c.reset && !c.raw && !refused) {
    size_t expected = c.asks.size();
    for (size_t i = 0; i < c.asks.size(); ++i)
      if (c.asks[i].close) {
        expected = i + 1;
        break;
      }
    if (lastProbe + 1 != static_cast<long>(expected)) fail(c, "a request left unanswered");
  }
}

// Takes whatever the server has sent, without waiting.
void takeInput(Connection& c) {
  char buf[65536];
  while (!c.peerClosed) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      c.received.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    c.peerClosed = true;
    c.peerClosedFirst = !c.ended;
  }
}

void endConnection(Connection& c) {
  if (c.ended) return;
  c.ended = true;
  if (c.ending == Ending::Reset) {
    linger l{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(c.fd);
    c.fd = -1;
    c.reset = true;
  } else if (c.ending == Ending::HalfClose) {
    ::shutdown(c.fd, SHUT_WR);
  }
}

// Whether a connection to be closed once answered has all it waits for: every answer, and the
// server's close when an answer announced one. The pages hold neither a status line nor a
// Connection field, so counting them in the raw bytes is exact.
bool answered(const Connection& c) {
  if (c.ending != Ending::CloseWhenAnswered) return false;
  std::string_view data = c.received;
  size_t finals = 0;
  for (size_t at = 0; (at = data.find("HTTP/1.1 ", at)) != std::string_view::npos; at += 9)
    if (at + 9 < data.size() && data[at + 9] != '1') ++finals;
  return finals >= c.asks.size() &&
         data.find("\r\nConnection: close\r\n") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::atomic<unsigned> serial{0};
  // A salt the input cannot know, so its own bytes never pass for a probe.
  static const std::string salt = std::to_string(::getpid() * 7919u + 17u);
  Site& server = site();
  // The server holds nothing of earlier inputs (each waits for that before it ends).
  const size_t idle = openDescriptors();
  Choices in(data, size);
  unsigned input = serial++;

  std::vector<Connection> conns(1 + in.below(3));
  for (size_t i = 0; i < conns.size(); ++i) {
    Connection& c = conns[i];
    c.nonce = salt + "." + std::to_string(input) + "." + std::to_string(i) + ".";
    size_t count = 1 + in.below(5);
    for (size_t r = 0; r < count; ++r) {
      c.asks.push_back(chooseAsk(in, c.nonce + std::to_string(r)));
      c.raw = c.raw || c.asks.back().kind == Ask::Kind::Raw;
      c.script += c.asks.back().bytes;
    }
    c.ending = static_cast<Ending>(in.below(3));
    c.resetAt = in.below(c.script.size() + 1);
    // Without knowing how many answers raw bytes make, only a FIN can end the wait for them.
    if (c.raw && c.ending == Ending::CloseWhenAnswered) c.ending = Ending::HalfClose;
    c.fd = connectTo(server.port());
  }
  // Each connection is the server's before anything is sent: one the input resets at once
  // is still accepted, and the server's work for this input ends before the next begins.
  size_t busy = idle + 2 * conns.size();
  if (!waitFor([&] { return openDescriptors() >= busy; }, std::chrono::seconds(2)))
    fail(conns[0], "connections not accepted within 2 s");

  // The input picks, step by step, which connection sends how much, and any pause after.
  auto pausedUntil = Clock::now() + std::chrono::milliseconds(100);  // at most this much pausing
  for (size_t step = 0; step < 256; ++step) {
    bool left = false;
    for (auto& c : conns) left = left || (!c.ended && c.sent < c.script.size());
    if (!left) break;
    Connection& c = conns[in.below(conns.size())];
    if (c.ended || c.sent == c.script.size()) continue;
    size_t want = in.byte();
    size_t n = want == 0 ? c.script.size() - c.sent
                         : std::min<size_t>(want % 48 + 1, c.script.size() - c.sent);
    if (c.ending == Ending::Reset && c.sent + n > c.resetAt) n = c.resetAt - c.sent;
    if (n > 0 && ::send(c.fd, c.script.data() + c.sent, n, MSG_NOSIGNAL) > 0)
      c.sent += n;
    else if (n > 0)
      c.sent = c.script.size();  // the server has closed; nothing more goes out
    if (c.ending == Ending::Reset && c.sent >= c.resetAt)
      endConnection(c);
    else if (c.sent == c.script.size() && c.ending == Ending::HalfClose)
      endConnection(c);
    std::uint8_t pause = in.byte();
    if (pause >= 240 && Clock::now() < pausedUntil)
      std::this_thread::sleep_for(std::chrono::milliseconds(pause - 239));
    for (auto& other : conns)
      if (other.fd >= 0) takeInput(other);
  }
  for (auto& c : conns) {
    if (c.sent < c.script.size() && !c.ended && c.fd >= 0) {
      // The input ran out of steps: the rest goes in one write.
      size_t n = c.ending == Ending::Reset ? c.resetAt - std::min(c.resetAt, c.sent)
                                           : c.script.size() - c.sent;
      if (n > 0 && ::send(c.fd, c.script.data() + c.sent, n, MSG_NOSIGNAL) > 0) c.sent += n;
    }
    if (c.ending != Ending::CloseWhenAnswered) endConnection(c);
  }

  // The server answers and closes well within this; a connection still open after it is left
  // hanging.
  auto deadline = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    std::vector<pollfd> wait;
    for (auto& c : conns) {
      if (c.fd < 0 || c.peerClosed || answered(c)) continue;
      wait.push_back({c.fd, POLLIN, 0});
    }
    if (wait.empty()) break;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      for (auto& c : conns)
        if (c.fd >= 0 && !c.peerClosed && !answered(c))
          fail(c, c.ending == Ending::HalfClose ? "not closed 2 s after our FIN"
                                                : "not answered and closed within 2 s");
    }
    ::poll(wait.data(), wait.size(), static_cast<int>(left));
    for (auto& c : conns)
      if (c.fd >= 0) takeInput(c);
  }
  for (auto& c : conns) {
    checkConnection(c);
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
  }
  // Every client has gone: the server lets go of every connection at once, lingering or not.
  if (!waitFor([&] { return openDescriptors() <= idle; }, std::chrono::seconds(2)))
    fail(conns[0], std::to_string(openDescriptors() - idle) +
                       " descriptors still held 2 s after every client closed");
  return 0;
}
