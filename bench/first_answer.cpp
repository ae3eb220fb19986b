// SPDX-License-Identifier: Apache-2.0
// Starts a server and measures the time from the fork to the first complete answer it gives
// on PORT, trying to connect every 100 µs. Prints the milliseconds and stops the server.
//
//   first_answer PORT COMMAND [ARGS...]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// One request on a fresh connection; true once a whole status line and header came back.
bool answered(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const char request[] = "GET / HTTP/1.1\r\nHost: first.example\r\nConnection: close\r\n\r\n";
    std::string got;
    char buf[4096];
    if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) > 0) {
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        got.append(buf, static_cast<size_t>(n));
        if (got.find("\r\n\r\n") != std::string::npos) break;
      }
    }
    ok = got.rfind("HTTP/1.1 200", 0) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: first_answer PORT COMMAND [ARGS...]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  if (answered(port)) {
    std::fprintf(stderr, "first_answer: something already answers on port %d\n", port);
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) return std::perror("fork"), 1;
  if (pid == 0) {
    ::execvp(argv[2], argv + 2);
    std::perror("exec");
    _exit(127);
  }
  int status = 0;
  bool ok = false;
  while (!(ok = answered(port))) {
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) break;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, &status, 0);
  if (!ok) {
    std::fprintf(stderr, "first_answer: no answer from %s\n", argv[2]);
    return 1;
  }
  std::printf("%.2f\n", std::chrono::duration<double, std::milli>(elapsed).count());
  return 0;
}
