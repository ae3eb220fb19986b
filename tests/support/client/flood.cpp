// SPDX-License-Identifier: Apache-2.0
#include "flood.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

int remaining(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

Flood::Flood(std::uint16_t port, const char* source, int count, int receiveBuffer,
             std::chrono::milliseconds wait) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  const auto until = Clock::now() + wait;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    int on = 1;
    // The port is chosen at connect, for the pair of addresses, not at bind for the source.
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    if (receiveBuffer > 0)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
      ::close(fd);
      continue;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = fds_.size();
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    fds_.push_back(fd);
  }
  // Level-triggered until each is connected (or refused), then no longer watched here.
  std::vector<epoll_event> events(256);
  int pending = static_cast<int>(fds_.size());
  while (pending > 0) {
    int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), remaining(until));
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      int fd = fds_[events[i].data.u64];
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error == 0) ++connected_;
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
      --pending;
    }
  }
  for (int fd : fds_) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

Flood::~Flood() {
  for (int fd : fds_) {
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  if (epoll_ >= 0) ::close(epoll_);
}

std::uint64_t Flood::sendAll(std::string_view bytes, std::chrono::milliseconds time) {
  const auto until = Clock::now() + time;
  std::vector<size_t> sent(fds_.size(), 0);
  std::uint64_t total = 0;
  size_t done = 0;
  auto push = [&](size_t i) {
    while (sent[i] < bytes.size()) {
      ssize_t n = ::send(fds_[i], bytes.data() + sent[i], bytes.size() - sent[i], MSG_NOSIGNAL);
      if (n > 0) {
        sent[i] += static_cast<size_t>(n);
        total += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (n < 0 && errno == EINTR) continue;
      break;  // refused, reset or shed: this one is done
    }
    sent[i] = bytes.size();
    ++done;
    return true;
  };
  for (size_t i = 0; i < fds_.size(); ++i) {
    if (push(i)) continue;
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLET;
    ev.data.u64 = i;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fds_[i], &ev);
  }
  std::vector<epoll_event> events(256);
  while (done < fds_.size()) {
    int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), remaining(until));
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      size_t at = events[i].data.u64;
      if (sent[at] < bytes.size() && push(at))
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fds_[at], nullptr);
    }
  }
  for (size_t i = 0; i < fds_.size(); ++i)
    if (sent[i] < bytes.size()) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fds_[i], nullptr);
  return total;
}
