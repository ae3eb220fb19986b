// SPDX-License-Identifier: Apache-2.0
#include "cpu_count.hpp"

#include <gtest/gtest.h>
#include <sched.h>

// Checks how a cgroup quota and period become a CPU count, and that the usable count stays within
// the process's affinity mask.
TEST(CpuCount, CgroupQuotaRoundsUp) {
  EXPECT_EQ(cpusFromCgroupMax("max 100000\n"), 0u);
  EXPECT_EQ(cpusFromCgroupMax("200000 100000\n"), 2u);
  // 150000 / 100000 is 1.5 CPUs, rounded up to 2.
  EXPECT_EQ(cpusFromCgroupMax("150000 100000\n"), 2u);
  EXPECT_EQ(cpusFromCgroupMax("50000 100000\n"), 1u);
  EXPECT_EQ(cpusFromCgroupMax(""), 0u);
}

TEST(CpuCount, NeverMoreThanTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  unsigned n = usableCpuCount();
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, static_cast<unsigned>(CPU_COUNT(&set)));
}
