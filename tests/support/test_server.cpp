/*
 * Runs a server on a thread of its own for a test's lifetime, and captures what the process writes
 * to stderr. Without a handler, the server gets the program's templates and routes. The capture
 * points the stderr descriptor at a temporary file, which text() reads back, until its destructor
 * restores the descriptor and removes the file.
 */
#include "test_server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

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
    handler = [this](ResponseWriter& w, const Request& r) { router_.serve(w, r); };
  }
  server_ = std::make_unique<Server>(std::move(handler), options);
  if (auto err = server_->listen()) throw std::runtime_error(err->message);
  thread_ = std::thread([this] { (void)server_->serve(); });
}

TestServer::~TestServer() {
  server_->stop();
  thread_.join();
}

StderrCapture::StderrCapture() {
  char name[] = "/tmp/vostrane-stderr-XXXXXX";
  int fd = ::mkstemp(name);
  path_ = name;
  // Flushed before the switch, so earlier output still reaches the old destination.
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  std::remove(path_.c_str());
}

std::string StderrCapture::text() const {
  std::ifstream in(path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
