// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

// A program started for a test, its standard error going to a file, stopped when destroyed.
class Process {
 public:
  // With `stderrTo`, standard error goes to that descriptor instead (a pipe the test reads
  // when it chooses, say), and stderrText() has nothing.
  Process(const std::string& program, const std::string& workingDirectory = "/",
          const std::vector<std::string>& arguments = {}, int stderrTo = -1);
  ~Process();

  pid_t pid() const { return pid_; }
  std::string stderrText() const;
  // Waits until standard error contains `text`.
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = 5s) const;
  // Waits for the process to end; its exit status, or nothing if it is still running.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 5s);
  void terminate();
  // User plus system CPU time the process has used so far.
  double cpuSeconds() const;

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string logPath_;
};

// Runs a shell command and returns its standard output.
std::string runCommand(const std::string& command);

// Waits until a TCP connection to 127.0.0.1:port succeeds.
bool waitForPort(unsigned short port, std::chrono::milliseconds timeout = 5s);
