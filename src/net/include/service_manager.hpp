// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string_view>

#include "result.hpp"

// The service manager's two start-up protocols, as systemd documents them (sd_listen_fds(3),
// sd_notify(3)), done here so that the static build links nothing more. Neither is
// configuration: without the variables they read, the server starts as it always has.

// A listening socket handed over: LISTEN_PID names this process and LISTEN_FDS counts the
// descriptors from 3. Nothing when the variables are absent, name another process (they were
// inherited by mistake) or count none. The descriptor must be one listening TCP socket; it is
// made close-on-exec. LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES are removed from the
// environment in every case, so that nothing started later takes them for its own.
// Call it while the process has one thread: it changes the environment.
Result<std::optional<int>> takeInheritedListener();

// Sends one datagram of `state` ("READY=1", "STOPPING=1") to the socket NOTIFY_SOCKET names,
// a path or, after '@', an abstract address. Nothing happens without NOTIFY_SOCKET.
Result<void> notifyServiceManager(std::string_view state);
