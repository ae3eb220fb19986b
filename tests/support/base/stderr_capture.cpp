// SPDX-License-Identifier: Apache-2.0
#include "stderr_capture.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

StderrCapture::StderrCapture() {
  char name[] = "/tmp/vostrane-stderr-XXXXXX";
  int fd = ::mkstemp(name);
  path_ = name;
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

void waitForTheNextSecond() {
  using namespace std::chrono;
  auto second = [] { return duration_cast<seconds>(steady_clock::now().time_since_epoch()); };
  const seconds now = second();
  while (second() == now) std::this_thread::sleep_for(milliseconds(5));
}
