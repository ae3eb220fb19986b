// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <signal.h>

#include <optional>

#include "result.hpp"

// SIGHUP, SIGUSR1 and SIGUSR2 are ignored from now on, in every thread. Operators and their
// tools send them to daemons to reload or to reopen logs, and their default action would end
// the server at once, dropping whatever it was serving; it has nothing to reload or reopen.
void ignoreSignalsWithNothingToDo();

// Waits for SIGTERM or SIGINT, or to be woken from another thread. Constructing it blocks
// both signals in the calling thread, and so in every thread it starts afterwards, so that
// they are only ever taken from its descriptor and never interrupt a loop.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  Result<void> ready() const {
    if (setupError_) return *setupError_;
    return {};
  }
  // The signal that came, or 0 when woken, after `timeoutMs` (-1: no time limit), or, after a
  // pause, when waiting itself fails.
  int wait(int timeoutMs = -1);
  // May be called from any thread.
  void wake();

 private:
  std::optional<Error> setupError_;
  bool blocked_ = false;
  sigset_t saved_;  // the calling thread's mask before, put back at the end
  int signalFd_ = -1;
  int wakeFd_ = -1;
};
