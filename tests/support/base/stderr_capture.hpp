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

// Waits for the next second of the steady clock, the one the log's limit on the lines clients
// can cause counts in (a few a second go out): a test that then expects a few of them finds
// them, whatever the tests before it in the same program wrote.
void waitForTheNextSecond();
