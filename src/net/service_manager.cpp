// SPDX-License-Identifier: Apache-2.0
#include "service_manager.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kFirstInheritedFd = 3;

// A decimal number and nothing else, as the protocol writes them.
std::optional<long> number(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  long value = 0;
  const char* end = text + std::strlen(text);
  auto [at, error] = std::from_chars(text, end, value);
  if (error != std::errc{} || at != end || value < 0) return std::nullopt;
  return value;
}

std::optional<Error> checkListeningTcp(int fd) {
  const std::string what = "LISTEN_FDS: descriptor " + std::to_string(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return Error{what + ": " + std::strerror(errno)};
  if (!S_ISSOCK(status.st_mode)) return Error{what + " is not a socket"};
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &length) != 0)
    return Error{what + ": " + std::strerror(errno)};
  if (value != AF_INET && value != AF_INET6) return Error{what + " is not an IPv4 or IPv6 socket"};
  length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != SOCK_STREAM)
    return Error{what + " is not a stream socket"};
  length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) != 0 || value == 0)
    return Error{what + " is not listening"};
  return std::nullopt;
}

}  // namespace

Result<std::optional<int>> takeInheritedListener() {
  const std::optional<long> pid = number(std::getenv("LISTEN_PID"));
  const std::optional<long> fds = number(std::getenv("LISTEN_FDS"));
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // Meant for another process, or for none: as sd_listen_fds() does, not ours to look at.
  if (!pid || *pid != ::getpid()) return std::optional<int>{};
  if (!fds) return Error{"LISTEN_FDS: not a count of descriptors"};
  if (*fds == 0) return std::optional<int>{};
  if (*fds != 1)
    return Error{"LISTEN_FDS: " + std::to_string(*fds) + " sockets handed over; one is served"};
  const int fd = kFirstInheritedFd;
  if (auto e = checkListeningTcp(fd)) return *e;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
    return Error{"LISTEN_FDS: descriptor 3: fcntl: " + std::string(std::strerror(errno))};
  return std::optional<int>{fd};
}

std::optional<Error> notifyServiceManager(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(name);
  if ((name[0] != '/' && name[0] != '@') || length >= sizeof address.sun_path)
    return Error{std::string("notify: NOTIFY_SOCKET is not a socket address: ") + name};
  std::memcpy(address.sun_path, name, length);
  socklen_t addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  // An abstract address begins with a zero byte and is exactly as long as its name: no
  // terminating zero is counted.
  if (name[0] == '@')
    address.sun_path[0] = '\0';
  else
    addressLength += 1;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{std::string("notify: socket: ") + std::strerror(errno)};
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), addressLength);
  const int error = errno;
  ::close(fd);
  if (sent < 0) return Error{std::string("notify: ") + name + ": " + std::strerror(error)};
  return std::nullopt;
}
