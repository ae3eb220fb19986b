// SPDX-License-Identifier: Apache-2.0
#pragma once

// The calls the transport makes for every message, straight to the kernel. glibc's recv, send
// and epoll_wait are thread-cancellation points: in a program with more than one thread each
// call marks itself cancellable and back, two atomic operations that cost more than the rest
// of the wrapper. No thread of this server is ever cancelled. Results and errno are those of
// the wrappers.
//
// Under a sanitizer they are the wrappers, which the sanitizer intercepts: AddressSanitizer
// checks the buffer a read fills, and ThreadSanitizer takes a socket's send and receive as
// ordering the threads on either end, as the tests' clients and handlers rely on.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <type_traits>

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
namespace system_call {

// The kernel's own calling convention, inline: glibc's syscall() takes its arguments as
// varargs and moves each into place, on every message. The kernel returns -errno in
// [-4095, -1] for a failure.
inline long call6(long number, long a, long b, long c, long d, long e, long f) {
#if defined(__x86_64__)
  long result;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
#elif defined(__aarch64__)
  register long x8 __asm__("x8") = number;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  register long x5 __asm__("x5") = f;
  __asm__ volatile("svc 0"
                   : "+r"(x0)
                   : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
                   : "memory");
  long result = x0;
#else
  long result = ::syscall(number, a, b, c, d, e, f);
  if (result == -1) result = -errno;
#endif
  if (static_cast<unsigned long>(result) > static_cast<unsigned long>(-4096L)) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return result;
}

template <typename A, typename B, typename C, typename D, typename E, typename F>
long call(long number, A a, B b, C c, D d, E e, F f) {
  auto word = [](auto v) {
    if constexpr (std::is_null_pointer_v<decltype(v)>)
      return 0L;
    else if constexpr (std::is_pointer_v<decltype(v)>)
      return reinterpret_cast<long>(v);
    else
      return static_cast<long>(v);
  };
  return call6(number, word(a), word(b), word(c), word(d), word(e), word(f));
}

}  // namespace system_call

inline ssize_t receiveSome(int fd, void* buffer, size_t size) {
  return system_call::call(SYS_recvfrom, fd, buffer, size, 0, nullptr, nullptr);
}

inline ssize_t sendSome(int fd, const void* bytes, size_t size) {
  // A peer gone mid-answer is an error to handle, not a signal.
  return system_call::call(SYS_sendto, fd, bytes, size, MSG_NOSIGNAL, nullptr, 0);
}

// epoll_pwait with no mask is epoll_wait, and the one of the two every architecture has.
inline int waitForEvents(int epollFd, epoll_event* events, int count, int timeoutMs) {
  return static_cast<int>(
      system_call::call(SYS_epoll_pwait, epollFd, events, count, timeoutMs, nullptr, _NSIG / 8));
}
#endif
