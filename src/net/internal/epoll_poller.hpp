// SPDX-License-Identifier: Apache-2.0
#pragma once

// The loop's event backend: one epoll set. Only the loop calls it; each call is the kernel's
// own, inline, so the loop's steps cost what they did when they made the calls themselves.
#include <sys/epoll.h>
#include <unistd.h>

#include <cstdint>

#include "system_calls.hpp"

class EpollPoller {
 public:
  using Event = epoll_event;

  EpollPoller() = default;
  ~EpollPoller() {
    if (fd_ >= 0) ::close(fd_);
  }
  EpollPoller(const EpollPoller&) = delete;
  EpollPoller& operator=(const EpollPoller&) = delete;

  // False, with errno, when the set could not be made.
  bool open() {
    fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    return fd_ >= 0;
  }

  // Level-triggered input on `fd`, reported with `tag`: the loop's own descriptors.
  bool watchInput(int fd, void* tag) { return add(fd, tag, EPOLLIN); }
  // The listener, shared by every loop: each arrival wakes one of them.
  bool watchListener(int fd, void* tag) { return add(fd, tag, EPOLLIN | EPOLLEXCLUSIVE); }
  // A stream, edge-triggered, with room to write watched for only when `writes`; `known`: it
  // is in the set already, and only what is watched changes.
  bool watchStream(int fd, void* tag, bool writes, bool known) {
    Event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (writes ? EPOLLOUT : 0u);
    ev.data.ptr = tag;
    return ::epoll_ctl(fd_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0;
  }
  void forget(int fd) { ::epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr); }

  // Waits up to `timeoutMs` for events; how many came, or -1 with errno.
  int wait(Event* events, int count, int timeoutMs) {
    return waitForEvents(fd_, events, count, timeoutMs);
  }
  static void* tag(const Event& e) { return e.data.ptr; }
  static std::uint32_t events(const Event& e) { return e.events; }
  // What a stream's events say: input (or its end, or an error) may be waiting to be read;
  // the peer has ended its input, which is reported with the input before it and followed
  // by no further edge; there is room to write (or nothing more will be written).
  static bool mayRead(std::uint32_t events) {
    return events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR);
  }
  static bool peerEnded(std::uint32_t events) { return events & (EPOLLRDHUP | EPOLLHUP); }
  static bool mayWrite(std::uint32_t events) { return events & (EPOLLOUT | EPOLLHUP | EPOLLERR); }

 private:
  bool add(int fd, void* tag, std::uint32_t events) {
    Event ev{};
    ev.events = events;
    ev.data.ptr = tag;
    return ::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  int fd_ = -1;
};
