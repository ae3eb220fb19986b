// SPDX-License-Identifier: Apache-2.0
#include "signals.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

void ignoreSignalsWithNothingToDo() {
  for (int signal : {SIGHUP, SIGUSR1, SIGUSR2}) ::signal(signal, SIG_IGN);
}

StopSignals::StopSignals() {
  sigemptyset(&saved_);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (int e = ::pthread_sigmask(SIG_BLOCK, &set, &saved_); e != 0) {
    setupError_ = Error{std::string("sigprocmask: ") + std::strerror(e)};
    return;
  }
  blocked_ = true;
  signalFd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signalFd_ < 0) setupError_ = Error{std::string("signalfd: ") + std::strerror(errno)};
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) setupError_ = Error{std::string("eventfd: ") + std::strerror(errno)};
}

StopSignals::~StopSignals() {
  // A signal still pending is delivered now, as it would have been without us.
  if (blocked_) ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  for (int fd : {signalFd_, wakeFd_})
    if (fd >= 0) ::close(fd);
}

int StopSignals::wait(int timeoutMs) {
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int ready = ::poll(fds, 2, timeoutMs);
    if (ready == 0) return 0;
    if (ready < 0) {
      if (errno == EINTR) continue;
      // A poll that fails for good must not turn the caller's loop into a spin.
      timespec pause{0, 100'000'000};
      ::nanosleep(&pause, nullptr);
      return 0;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        return static_cast<int>(info.ssi_signo);
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
      return 0;
    }
  }
}

void StopSignals::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}
