// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

// Collects what the code under test writes to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string text() const;

 private:
  int saved_ = -1;
  std::string path_;
};
