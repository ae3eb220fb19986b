// SPDX-License-Identifier: Apache-2.0
#include "descriptors.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

void claimDescriptors() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0 && getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  }
  if (limit.rlim_cur == 0) return;
  // The kernel sizes the table for the highest descriptor in use: one made at the top and
  // closed again leaves the table that size for good. F_DUPFD takes the first free slot from
  // there, so a descriptor the process inherited up there is left alone.
  int top = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, kReservedDescriptors) - 1);
  for (int open : {STDERR_FILENO, STDOUT_FILENO, STDIN_FILENO}) {
    int copy = ::fcntl(open, F_DUPFD_CLOEXEC, top);
    if (copy >= 0) {
      ::close(copy);
      return;
    }
    if (errno != EBADF) return;  // the table is full up there, or memory is short
  }
}

std::uint64_t openFilesLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return kReservedDescriptors;
  return limit.rlim_cur;
}
