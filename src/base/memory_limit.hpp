// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

// The memory this process may use before it is throttled or killed: the tightest of its
// cgroups' limits (v2 "memory.max" and "memory.high", v1 "memory.limit_in_bytes") and its
// address-space limit (RLIMIT_AS), else the machine's physical memory. 0 when none is known.
std::uint64_t memoryLimit();

// What RLIMIT_AS leaves of the address space beyond what the process has mapped by now (its
// program, heap and threads' stacks); 0 when there is no such limit. Under that limit the
// stacks, not the memory in use, may take most of it: measured once the threads exist.
std::uint64_t addressSpaceLeft();

// The process's memory that no file backs (its heap and stacks), as the kernel counts it now: what
// a memory limit charges it for. 0 when unreadable.
std::uint64_t anonymousResident();

// The limit a cgroup memory file states: a byte count, or 0 for none ("max", unreadable, or
// v1's "unlimited", which is reported as a count near 2^63).
std::uint64_t bytesFromCgroupLimit(const char* text);
