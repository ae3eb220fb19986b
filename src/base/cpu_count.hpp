// SPDX-License-Identifier: Apache-2.0
#pragma once

// How many CPUs this process may keep busy at once: those in its affinity mask, lowered to
// the cgroup's CPU quota where one is set (a pinned or containerized server must not run
// more busy threads than it has CPUs). At least 1.
unsigned usableCpuCount();

// The CPU limit a cgroup v2 "cpu.max" file states ("max 100000" or "150000 100000"), rounded
// up; 0 when it sets none.
unsigned cpusFromCgroupMax(const char* text);
