// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace std::chrono_literals;

// One HTTP response as it came off the wire.
struct RawResponse {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  size_t headerCount(std::string_view name) const;
};

// Parses the one response at the start of `data` into `out`, its body left out when `head`
// says it answers a HEAD; the bytes it used, or 0 when they are not all there yet. Throws
// std::runtime_error on malformed framing.
size_t parseResponse(std::string_view data, bool head, RawResponse& out);

// Splits a stream of responses. `headRequests[i]` says whether the i-th final response
// answers a HEAD (it then has no body whatever its Content-Length says); interim (1xx)
// responses are returned too. Throws std::runtime_error on malformed framing.
std::vector<RawResponse> parseResponses(std::string_view data,
                                        const std::vector<bool>& headRequests = {});

// A blocking TCP client for tests.
class Client {
 public:
  // `receiveBuffer`, when set, is the socket's SO_RCVBUF, set before connecting (set later,
  // a smaller buffer makes the kernel drop data it already advertised room for).
  explicit Client(std::uint16_t port, const char* address = "127.0.0.1", int receiveBuffer = 0);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(std::string_view bytes);
  // As send(), saying whether every byte went out.
  bool sendAll(std::string_view bytes);
  // Everything received until the peer closes or `timeout` passes.
  std::string readAll(std::chrono::milliseconds timeout = 5s);
  // Reads until the data holds `count` complete final responses (or timeout / close).
  std::vector<RawResponse> readResponses(size_t count, const std::vector<bool>& head = {},
                                         std::chrono::milliseconds timeout = 5s);
  RawResponse readResponse(bool head = false, std::chrono::milliseconds timeout = 5s);
  // Whether the peer closed the connection (EOF or reset) within `timeout`, reading past data.
  bool waitForClose(std::chrono::milliseconds timeout);
  // Close with a reset instead of a FIN.
  void reset();
  void shutdownWrite();
  int fd() const { return fd_; }

  // What came until the peer ended the connection, or until `timeout` passed with it open.
  struct Ending {
    std::string data;     // including what earlier reads kept back
    bool closed = false;  // EOF or reset within the time-out
    bool reset = false;   // it was a reset
  };
  Ending readToEnd(std::chrono::milliseconds timeout);
  // Sends `bytes` cut where `cuts` says (offsets into `bytes`), pausing `pause(i)` before
  // piece i > 0. False if the peer stopped taking them.
  template <typename Pause>
  bool sendInPieces(std::string_view bytes, const std::vector<size_t>& cuts, Pause pause);

 private:
  int fd_ = -1;
  std::string buffered_;
};

template <typename Pause>
bool Client::sendInPieces(std::string_view bytes, const std::vector<size_t>& cuts, Pause pause) {
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    size_t to = i < cuts.size() ? cuts[i] : bytes.size();
    if (to <= from) continue;
    if (from > 0) pause(i);
    if (!sendAll(bytes.substr(from, to - from))) return false;
    from = to;
  }
  return true;
}

// Sends `request` on a fresh connection and returns the first response.
RawResponse fetch(std::uint16_t port, std::string_view request, bool head = false);

// How many descriptors this process has open: an in-process server's and the test's own.
size_t openDescriptors();
