// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "router.hpp"
#include "server.hpp"
#include "template.hpp"

// The real server class on an ephemeral loopback port, serving `handler` (by default the
// program's own route table) from a thread of its own.
class TestServer {
 public:
  explicit TestServer(ServerOptions options = defaultOptions(), Handler handler = {});
  ~TestServer();

  std::uint16_t port() const { return server_->port(); }
  static ServerOptions defaultOptions();

 private:
  std::unique_ptr<TemplateSet> templates_;
  Router router_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};
