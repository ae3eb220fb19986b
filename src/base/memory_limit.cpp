// SPDX-License-Identifier: Apache-2.0
#include "memory_limit.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cgroup_files.hpp"

std::uint64_t bytesFromCgroupLimit(const char* text) {
  char* end = nullptr;
  unsigned long long n = std::strtoull(text, &end, 10);
  if (end == text || n == 0) return 0;
  // v1 says "no limit" with the largest page-aligned count: nothing is that large.
  if (n >= (1ULL << 60)) return 0;
  return n;
}

std::uint64_t memoryLimit() {
  std::uint64_t limit = 0;
  auto tighten = [&limit](std::uint64_t n) {
    if (n > 0) limit = limit == 0 ? n : std::min(limit, n);
  };
  forEachCgroupDirectory("memory", [&tighten](const std::string& directory, bool v2) {
    if (v2) {
      tighten(bytesFromCgroupLimit(readSmallFile(directory + "/memory.max").c_str()));
      tighten(bytesFromCgroupLimit(readSmallFile(directory + "/memory.high").c_str()));
    } else {
      tighten(bytesFromCgroupLimit(readSmallFile(directory + "/memory.limit_in_bytes").c_str()));
    }
  });
  rlimit as{};
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) tighten(as.rlim_cur);
  if (limit == 0) {
    long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0)
      limit = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  }
  return limit;
}

std::uint64_t addressSpaceLeft() {
  rlimit as{};
  if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return 0;
  // The first number of statm is the size of every mapping, in pages.
  unsigned long long pages = 0;
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (std::sscanf(readSmallFile("/proc/self/statm").c_str(), "%llu", &pages) != 1 || pageSize <= 0)
    return 0;
  const std::uint64_t mapped = pages * static_cast<std::uint64_t>(pageSize);
  // Nothing left is still a limit: 1 rather than the 0 that says there is none.
  return as.rlim_cur > mapped ? as.rlim_cur - mapped : 1;
}

std::uint64_t anonymousResident() {
  // statm's second and third numbers: pages resident, and those of them backed by a file.
  unsigned long long size = 0, resident = 0, shared = 0;
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (std::sscanf(readSmallFile("/proc/self/statm").c_str(), "%llu %llu %llu", &size, &resident,
                  &shared) != 3 ||
      pageSize <= 0 || shared > resident)
    return 0;
  return (resident - shared) * static_cast<std::uint64_t>(pageSize);
}
