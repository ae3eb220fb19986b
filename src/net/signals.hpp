// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <signal.h>

#include <optional>

#include "result.hpp"

// Waits for SIGTERM or SIGINT, or to be woken from another thread. Constructing it blocks
// both signals in the calling thread, and so in every thread it starts afterwards, so that
// they are only ever taken from its descriptor and never interrupt a loop.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  std::optional<Error> ready() const { return setupError_; }
  // The signal that came, or 0 when woken (or, after a pause, when waiting itself fails).
  int wait();
  // May be called from any thread.
  void wake();

 private:
  std::optional<Error> setupError_;
  bool blocked_ = false;
  sigset_t saved_;  // the calling thread's mask before, put back at the end
  int signalFd_ = -1;
  int wakeFd_ = -1;
};
