// SPDX-License-Identifier: Apache-2.0
// Claiming the descriptor table in this process: the limit raised, and what was open kept.
#include "descriptors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

TEST(Descriptors, ClaimingRaisesTheLimitAndLeavesADescriptorAtTheTopOpen) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The slot the table is sized up to, held here by a pipe as if it had been inherited there.
  int top = static_cast<int>(std::min<rlim_t>(limit.rlim_max, kReservedDescriptors) - 1);
  if (limit.rlim_cur <= static_cast<rlim_t>(top)) {
    limit.rlim_cur = static_cast<rlim_t>(top) + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::dup2(ends[0], top), top);
  struct stat before {};
  ASSERT_EQ(::fstat(top, &before), 0);

  claimDescriptors();

  struct stat after {};
  ASSERT_EQ(::fstat(top, &after), 0) << "the descriptor at the top is still open";
  EXPECT_EQ(after.st_ino, before.st_ino) << "and is still the pipe";
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
  // The next free slot is the lowest again: nothing the claim made was left open.
  int next = ::dup(ends[1]);
  EXPECT_LT(next, top);
  for (int fd : {next, top, ends[0], ends[1]}) ::close(fd);
}
