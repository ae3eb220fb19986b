// SPDX-License-Identifier: Apache-2.0
// Opens COUNT keep-alive connections, makes one request on each, then holds them idle until
// killed; touches READY_FILE once they are all open. For measuring memory per idle connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: idle_connections PORT COUNT READY_FILE\n");
    return 2;
  }
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  int port = std::atoi(argv[1]), count = std::atoi(argv[2]);
  const std::string request = "GET / HTTP/1.1\r\nHost: idle\r\n\r\n";
  std::vector<int> fds;
  char buf[8192];
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      std::perror("connect");
      return 1;
    }
    if (::send(fd, request.data(), request.size(), 0) < 0 || ::recv(fd, buf, sizeof buf, 0) <= 0) {
      std::perror("request");
      return 1;
    }
    fds.push_back(fd);
  }
  if (FILE* ready = std::fopen(argv[3], "w")) std::fclose(ready);
  pause();
}
