// SPDX-License-Identifier: Apache-2.0
#include "client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

size_t parseResponse(std::string_view data, bool head, RawResponse& out) {
  auto end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  std::string_view head_block = data.substr(0, end);
  auto eol = head_block.find("\r\n");
  out = RawResponse{};
  out.statusLine = std::string(head_block.substr(0, eol));
  if (out.statusLine.size() < 12 || out.statusLine.compare(0, 5, "HTTP/") != 0)
    throw std::runtime_error("bad status line: " + out.statusLine);
  out.status = std::stoi(out.statusLine.substr(9, 3));
  std::string_view rest = eol == std::string_view::npos ? "" : head_block.substr(eol + 2);
  while (!rest.empty()) {
    auto lineEnd = rest.find("\r\n");
    std::string_view line = rest.substr(0, lineEnd);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) throw std::runtime_error("bad header line");
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    out.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    rest = lineEnd == std::string_view::npos ? "" : rest.substr(lineEnd + 2);
  }
  size_t used = end + 4;
  bool interim = out.status >= 100 && out.status < 200;
  bool noBody = head || interim || out.status == 204 || out.status == 304;
  if (!noBody) {
    auto length = out.header("Content-Length");
    if (!length) throw std::runtime_error("response without Content-Length");
    size_t n = std::stoul(*length);
    if (data.size() < used + n) return 0;
    out.body = std::string(data.substr(used, n));
    used += n;
  }
  return used;
}

std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

size_t RawResponse::headerCount(std::string_view name) const {
  size_t count = 0;
  for (const auto& h : headers) count += iequals(h.first, name);
  return count;
}

std::vector<RawResponse> parseResponses(std::string_view data, const std::vector<bool>& head) {
  std::vector<RawResponse> out;
  size_t finals = 0;
  while (!data.empty()) {
    RawResponse r;
    bool isHead = finals < head.size() && head[finals];
    size_t used = parseResponse(data, isHead, r);
    if (used == 0) break;
    if (r.status >= 200) ++finals;
    out.push_back(std::move(r));
    data.remove_prefix(used);
  }
  return out;
}

Client::Client(std::uint16_t port, const char* address, int receiveBuffer) {
  bool v6 = std::strchr(address, ':') != nullptr;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (receiveBuffer > 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  int rc = -1;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    inet_pton(AF_INET6, address, &sa.sin6_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

void Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

bool Client::sendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Client::Ending Client::readToEnd(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Ending end;
  end.data = std::move(buffered_);
  buffered_.clear();
  char buf[65536];
  for (;;) {
    // Once the time is up, what has already arrived is still taken.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return end;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      end.closed = true;
      end.reset = n < 0;
      return end;
    }
    end.data.append(buf, static_cast<size_t>(n));
  }
}

std::string Client::readAll(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out = std::move(buffered_);
  buffered_.clear();
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::vector<RawResponse> Client::readResponses(size_t count, const std::vector<bool>& head,
                                               std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto parsed = parseResponses(buffered_, head);
    size_t finals = 0;
    for (const auto& r : parsed) finals += r.status >= 200;
    if (finals >= count) {
      // Keep whatever follows the responses asked for.
      size_t used = 0;
      std::string_view rest = buffered_;
      for (size_t i = 0, f = 0; i < parsed.size() && f < count; ++i) {
        RawResponse tmp;
        bool isHead = f < head.size() && head[f];
        size_t n = parseResponse(rest, isHead, tmp);
        used += n;
        rest.remove_prefix(n);
        f += tmp.status >= 200;
      }
      buffered_.erase(0, used);
      return parsed;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return parsed;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return parsed;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return parsed;
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

RawResponse Client::readResponse(bool head, std::chrono::milliseconds timeout) {
  auto responses = readResponses(1, {head}, timeout);
  for (auto& r : responses)
    if (r.status >= 200) return r;
  return RawResponse{};
}

bool Client::waitForClose(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

void Client::reset() {
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
}

void Client::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

RawResponse fetch(std::uint16_t port, std::string_view request, bool head) {
  Client c(port);
  c.send(request);
  return c.readResponse(head);
}

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}
