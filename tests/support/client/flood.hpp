// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

// Many connections from one thread, as a hostile client opens them: all at once, each then
// sent the same bytes as far as the server takes them, none of them ever read. Bounded in
// time at every step; the destructor resets them all, so that they leave no TIME_WAIT behind.
class Flood {
 public:
  // Opens `count` connections to 127.0.0.1:`port` from `source` (any address of 127/8, so that
  // floods one after another do not share a port range), with SO_RCVBUF `receiveBuffer` when
  // it is not 0, and waits up to `wait` for them to be connected.
  Flood(std::uint16_t port, const char* source, int count, int receiveBuffer,
        std::chrono::milliseconds wait);
  ~Flood();
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  int connected() const { return connected_; }
  // Sends `bytes` on every connection for up to `time`, never reading. The bytes sent in all.
  std::uint64_t sendAll(std::string_view bytes, std::chrono::milliseconds time);

 private:
  int epoll_ = -1;
  std::vector<int> fds_;
  int connected_ = 0;
};
