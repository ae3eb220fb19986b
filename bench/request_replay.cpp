// SPDX-License-Identifier: Apache-2.0
// The client the bench counts instructions with: the bytes wrk sends, replayed a fixed number of
// times, so that a server's instructions per request can be read from two callgrind totals.
//
//   request_replay capture PORT FILE
//     listens on 127.0.0.1:PORT for one connection and writes the first request that comes
//     (up to its blank line) to FILE: run wrk against it to learn its bytes.
//   request_replay send PORT FILE COUNT DEPTH
//     sends FILE's request COUNT times to 127.0.0.1:PORT and reads every answer. DEPTH requests
//     go in one write, and the next write waits for their answers, as wrk's pipelining does;
//     DEPTH 0 opens a connection per request and reads each answer to the server's close.
//     Connecting is retried until the server listens, so that nothing else reaches it first.
//     Prints how many answers came; exits 1 when fewer than COUNT did.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int capture(int port, const char* file) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = loopback(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 8) != 0) {
    std::perror("request_replay: listen");
    return 1;
  }
  // wrk may open a connection and close it unused before its threads start.
  std::string in;
  size_t end = std::string::npos;
  for (int c; end == std::string::npos && (c = ::accept(fd, nullptr, nullptr)) >= 0; ::close(c)) {
    in.clear();
    char buffer[4096];
    for (ssize_t n; (end = in.find("\r\n\r\n")) == std::string::npos &&
                    (n = ::recv(c, buffer, sizeof buffer, 0)) > 0;)
      in.append(buffer, static_cast<size_t>(n));
  }
  if (end == std::string::npos) {
    std::perror("request_replay: accept");
    return 1;
  }
  std::ofstream(file, std::ios::binary) << in.substr(0, end + 4);
  ::close(fd);
  return 0;
}

int connectRetrying(int port) {
  sockaddr_in a = loopback(port);
  for (int attempt = 0; attempt < 600; ++attempt) {  // up to a minute: valgrind starts slowly
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A server that never answers, or never closes, ends the count rather than hangs it.
    timeval patience{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    ::usleep(100'000);
  }
  return -1;
}

// The length of the answer at the start of `in`, or 0 while it is incomplete. Every answer the
// bench asks for carries a Content-Length, or none and no body; an answer to HEAD has none.
size_t answerLength(std::string_view in, bool toHead) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  std::string_view head = in.substr(0, end);
  size_t body = 0;
  for (size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2)) {
    std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    constexpr std::string_view name = "content-length:";
    if (line.size() > name.size() && ::strncasecmp(line.data(), name.data(), name.size()) == 0)
      body = std::strtoull(std::string(line.substr(name.size())).c_str(), nullptr, 10);
  }
  if (toHead) body = 0;
  return in.size() >= end + 4 + body ? end + 4 + body : 0;
}

int send(int port, const char* file, long count, long depth) {
  std::ifstream source(file, std::ios::binary);
  const std::string request((std::istreambuf_iterator<char>(source)),
                            std::istreambuf_iterator<char>());
  if (request.empty()) {
    std::fprintf(stderr, "request_replay: %s holds no request\n", file);
    return 1;
  }
  const bool head = request.starts_with("HEAD ");
  long answered = 0;
  std::string in;
  char buffer[65536];
  int fd = -1;
  while (answered < count) {
    long batch = depth == 0 ? 1 : std::min(depth, count - answered);
    if (fd < 0 && (fd = connectRetrying(port)) < 0) break;
    std::string out;
    for (long i = 0; i < batch; ++i) out += request;
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
    long got = 0;
    bool closed = false;
    while (got < batch && !closed) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0)
        closed = true;
      else
        in.append(buffer, static_cast<size_t>(n));
      for (size_t length; (length = answerLength(in, head)) > 0; ++got) in.erase(0, length);
    }
    answered += got;
    if (got < batch) break;
    if (depth == 0) {
      // The server closes after an answer that asked for it: read to its end.
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) ::close(fd);
  std::printf("%ld\n", answered);
  return answered == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "capture")
    return capture(std::atoi(argv[2]), argv[3]);
  if (argc == 6 && std::string_view(argv[1]) == "send")
    return send(std::atoi(argv[2]), argv[3], std::atol(argv[4]), std::atol(argv[5]));
  std::fprintf(stderr, "usage: request_replay capture PORT FILE | send PORT FILE COUNT DEPTH\n");
  return 2;
}
