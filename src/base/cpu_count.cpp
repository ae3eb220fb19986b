#include "cpu_count.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

unsigned affinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned cpusFromQuota(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<unsigned>((quota + period - 1) / period);
}

// The tightest quota along this process's cgroup v2 path, or along the v1 "cpu" controller.
unsigned cgroupCpuLimit() {
  std::istringstream lines(readSmallFile("/proc/self/cgroup"));
  std::string line;
  unsigned limit = 0;
  auto tighten = [&limit](unsigned n) {
    if (n > 0) limit = limit == 0 ? n : std::min(limit, n);
  };
  while (std::getline(lines, line)) {
    if (line.rfind("0::", 0) == 0) {
      std::string path = line.substr(3);
      for (;;) {
        tighten(cpusFromCgroupMax(readSmallFile("/sys/fs/cgroup" + path + "/cpu.max").c_str()));
        if (path.empty() || path == "/") break;
        path = path.substr(0, path.rfind('/'));
      }
    } else if (line.find(":cpu") != std::string::npos) {
      long long quota = std::atoll(readSmallFile("/sys/fs/cgroup/cpu/cpu.cfs_quota_us").c_str());
      long long period = std::atoll(readSmallFile("/sys/fs/cgroup/cpu/cpu.cfs_period_us").c_str());
      tighten(cpusFromQuota(quota, period));
    }
  }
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
