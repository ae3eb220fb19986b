// SPDX-License-Identifier: Apache-2.0
#include "test_server.hpp"

#include <stdexcept>

#include "routes.hpp"

ServerOptions TestServer::defaultOptions() {
  ServerOptions o;
  o.port = 0;
  o.threads = 2;
  return o;
}

TestServer::TestServer(ServerOptions options, Handler handler) {
  if (!handler) {
    Result<TemplateSet> set = buildTemplateSet(templatesFS, "templates/*.html");
    if (!set.ok()) throw std::runtime_error(set.error().message);
    templates_ = std::make_unique<TemplateSet>(std::move(set.value()));
    registerRoutes(router_, *templates_);
    handler = [this](ResponseWriter& w, const Request& r) { router_.route(w, r); };
  }
  server_ = std::make_unique<Server>(std::move(handler), options);
  if (Result<void> listening = server_->listen(); !listening.ok())
    throw std::runtime_error(listening.error().message);
  thread_ = std::thread([this] { (void)server_->serve(); });
}

TestServer::~TestServer() {
  server_->stop();
  thread_.join();
}
