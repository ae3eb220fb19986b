// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>

// Slots sized up front: 8 bytes of kernel memory each, half a megabyte in all. A server held
// to fewer descriptors sizes for its limit.
inline constexpr std::size_t kReservedDescriptors = 65536;

// Descriptors are a server's capacity. This raises the soft limit on open descriptors to the
// hard one and has the kernel size the process's descriptor table for up to
// kReservedDescriptors at once, so that accepting a crowd never has to grow it.
//
// Growing the table of a process with more than one thread waits out an RCU grace period
// (milliseconds), and every thread that wants a new descriptor meanwhile waits with it: a
// fresh server meeting a thousand connections stalled all its loops five times over, for tens
// of milliseconds. Call it before any thread starts, where growing costs no grace period;
// called again it is cheap. When the table cannot be sized now (no memory, or no descriptor
// open to copy), it grows as descriptors are taken, as it would without this.
void claimDescriptors();

// The soft limit on open descriptors, as claimDescriptors() left it.
std::uint64_t openFilesLimit();
