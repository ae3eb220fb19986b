// SPDX-License-Identifier: Apache-2.0
#pragma once

// The calls the transport makes for every message, straight to the kernel. glibc's recv, send
// and epoll_wait are thread-cancellation points: in a program with more than one thread each
// call marks itself cancellable and back, two atomic operations that cost more than the rest
// of the wrapper (about 30 instructions a call by callgrind). No thread of this server is ever
// cancelled. Results and errno are those of the wrappers.
//
// Under a sanitizer they are the wrappers, which the sanitizer intercepts: AddressSanitizer
// checks the buffer a read fills, and ThreadSanitizer takes a socket's send and receive as
// ordering the threads on either end, as the tests' clients and handlers rely on.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VOSTRANE_INTERCEPTED_CALLS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VOSTRANE_INTERCEPTED_CALLS 1
#endif
#endif

#ifdef VOSTRANE_INTERCEPTED_CALLS
inline ssize_t receiveSome(int fd, void* buffer, size_t size) {
  return ::recv(fd, buffer, size, 0);
}

inline ssize_t sendSome(int fd, const void* bytes, size_t size) {
  return ::send(fd, bytes, size, MSG_NOSIGNAL);
}

inline int waitForEvents(int epollFd, epoll_event* events, int count, int timeoutMs) {
  return ::epoll_wait(epollFd, events, count, timeoutMs);
}
#else
inline ssize_t receiveSome(int fd, void* buffer, size_t size) {
  return ::syscall(SYS_recvfrom, fd, buffer, size, 0, nullptr, nullptr);
}

inline ssize_t sendSome(int fd, const void* bytes, size_t size) {
  // A peer gone mid-answer is an error to handle, not a signal.
  return ::syscall(SYS_sendto, fd, bytes, size, MSG_NOSIGNAL, nullptr, 0);
}

// epoll_pwait with no mask is epoll_wait, and the one of the two every architecture has.
inline int waitForEvents(int epollFd, epoll_event* events, int count, int timeoutMs) {
  return static_cast<int>(
      ::syscall(SYS_epoll_pwait, epollFd, events, count, timeoutMs, nullptr, _NSIG / 8));
}
#endif
