// SPDX-License-Identifier: Apache-2.0
#include "cpu_count.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cgroup_files.hpp"

namespace {

// Takes the smaller of the affinity mask's CPU count and the tightest cgroup quota, and never less
// than 1. Quotas become whole CPUs, with 0 meaning no limit, so a 0 has to be kept out of every
// minimum. A mask that cannot be read counts as one CPU.
unsigned affinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

unsigned cpusFromQuota(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  // Rounds up, so a part of a CPU counts as a whole one: 150000 over 100000 gives 249999 / 100000
  // = 2.
  return static_cast<unsigned>((quota + period - 1) / period);
}

// The tightest quota along this process's cgroup v2 path, or along the v1 "cpu" controller.
unsigned cgroupCpuLimit() {
  unsigned limit = 0;
  forEachCgroupDirectory("cpu", [&limit](const std::string& directory, bool v2) {
    unsigned n = 0;
    if (v2) {
      n = cpusFromCgroupMax(readSmallFile(directory + "/cpu.max").c_str());
    } else {
      // A quota of -1, or a missing file, which reads as empty text and so as 0, comes back as no
      // limit.
      n = cpusFromQuota(std::atoll(readSmallFile(directory + "/cpu.cfs_quota_us").c_str()),
                        std::atoll(readSmallFile(directory + "/cpu.cfs_period_us").c_str()));
    }
    if (n > 0) limit = limit == 0 ? n : std::min(limit, n);
  });
  return limit;
}

}  // namespace

unsigned cpusFromCgroupMax(const char* text) {
  long long quota = 0, period = 0;
  if (std::sscanf(text, "%lld %lld", &quota, &period) != 2) return 0;  // "max" or unreadable
  return cpusFromQuota(quota, period);
}

unsigned usableCpuCount() {
  unsigned cpus = affinityCount();
  if (unsigned quota = cgroupCpuLimit(); quota > 0) cpus = std::min(cpus, quota);
  return std::max(cpus, 1u);
}
