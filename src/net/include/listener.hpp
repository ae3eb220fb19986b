// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

#include "result.hpp"

// A non-blocking listening TCP socket on every local address: one dual-stack IPv6 socket that
// takes IPv4 clients too, or IPv4 alone where the kernel has no IPv6. The error reads like
// "listen tcp :6660: bind: Address already in use".
Result<int> listenOnAllAddresses(std::uint16_t port);

// The port a bound socket listens on.
std::uint16_t boundPort(int fd);
