// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <string>
#include <string_view>

// The text of a small file under /proc or /sys; empty when it cannot be read.
std::string readSmallFile(const std::string& path);

// Calls `visit` with every cgroup directory whose limits bind this process: its own cgroup v2
// directory and each one above it (`v2` true), then, in the cgroup v1 hierarchy of
// `v1Controller`, its own directory and each above it, down to the hierarchy's root as
// mounted (in a container, its own cgroup).
void forEachCgroupDirectory(
    std::string_view v1Controller,
    const std::function<void(const std::string& directory, bool v2)>& visit);
