// SPDX-License-Identifier: Apache-2.0
#include "listener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

Result<int> listenOnAllAddresses(std::uint16_t port) {
  const std::string prefix = "listen tcp :" + std::to_string(port) + ": ";
  auto fail = [&](const char* step, int fd) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    return Error{prefix + step + ": " + std::strerror(e)};
  };
  sockaddr_storage address{};
  socklen_t length = 0;
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int off = 0;
  if (fd >= 0 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) {
    auto& a = reinterpret_cast<sockaddr_in6&>(address);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    length = sizeof a;
  } else {
    if (fd >= 0) ::close(fd);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket", fd);
    auto& a = reinterpret_cast<sockaddr_in&>(address);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    length = sizeof a;
  }
  // SO_REUSEADDR only lets a restart bind past TIME_WAIT; without SO_REUSEPORT a second copy of
  // the server cannot share a port another listener holds.
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return fail("setsockopt", fd);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return fail("bind", fd);
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen", fd);
  return fd;
}

std::uint16_t boundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
}
