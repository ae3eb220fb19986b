#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "message.hpp"

// A response writer that keeps what a handler did, for handler tests without a server.
class Recorder final : public ResponseWriter {
 public:
  void addHeader(std::string_view name, std::string_view value) override {
    headers.emplace_back(std::string(name), std::string(value));
  }
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  std::optional<Error> write(std::string_view bytes) override {
    if (status == 0) status = 200;
    body += bytes;
    return std::nullopt;
  }
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (equalsIgnoreCase(n, name)) return v;
    return std::nullopt;
  }

  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A request for `target` as the HTTP layer would hand it over (path already decoded by hand).
inline Request makeRequest(std::string_view method, std::string_view path,
                           std::string_view query = {}, std::string_view host = "example.test") {
  Request r;
  r.method = method;
  r.target = path;
  r.path = path;
  r.query = query;
  r.host = host;
  return r;
}
