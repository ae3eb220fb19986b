// SPDX-License-Identifier: Apache-2.0
#include "memory_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

TEST(MemoryLimit, CgroupFilesSayABoundOrNone) {
  struct Case {
    const char* text;
    std::uint64_t bytes;
  } cases[] = {
      {"67108864\n", 67108864},      // v1 or v2, 64 MiB
      {"max\n", 0},                  // v2: no limit
      {"9223372036854771712\n", 0},  // v1: no limit
      {"", 0},                       // unreadable
      {"0\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bytesFromCgroupLimit(c.text), c.bytes);
  }
}

TEST(MemoryLimit, NeverAboveTheAddressSpaceLimit) {
  // In a child, so that the limit does not bind the test itself.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit as{};
    ::getrlimit(RLIMIT_AS, &as);
    // Above what the process maps already (a sanitizer's shadow memory is mapped too).
    unsigned long long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%llu", &pages) != 1) ::_exit(3);
    std::fclose(statm);
    const std::uint64_t bound =
        pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + (1ULL << 30);
    as.rlim_cur = bound;
    if (::setrlimit(RLIMIT_AS, &as) != 0) ::_exit(2);
    std::uint64_t limit = memoryLimit();
    ::_exit(limit > 0 && limit <= bound ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(MemoryLimit, SomethingIsAlwaysKnown) {
  // With no cgroup limit, the machine's memory still bounds it.
  EXPECT_GT(memoryLimit(), 0u);
}
