// SPDX-License-Identifier: Apache-2.0
#pragma once

// Which executables the end-to-end tests run, and how. By default the ones this tree built;
// VOSTRANE_E2E_BINARY and VOSTRANE_E2E_TOOLS_BINARY name others (the arm64 build, say), and
// VOSTRANE_E2E_RUNNER a program that starts them (qemu-aarch64-static, which runs a static
// arm64 executable directly, in the same process, so the PID, signals and exit status the
// tests see are the server's).
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

struct ServerUnderTest {
  std::string vostrane;
  std::string tools;
  std::vector<std::string> runner;

  bool emulated() const { return !runner.empty(); }

  // The runner's words, then `binary` and its arguments: what to start.
  std::vector<std::string> command(const std::string& binary,
                                   const std::vector<std::string>& arguments = {}) const {
    std::vector<std::string> words = runner;
    words.push_back(binary);
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
  }
};

inline const ServerUnderTest& serverUnderTest() {
  static const ServerUnderTest server = [] {
    auto env = [](const char* name, const char* fallback) {
      const char* value = std::getenv(name);
      return std::string(value && *value ? value : fallback);
    };
    ServerUnderTest s{env("VOSTRANE_E2E_BINARY", VOSTRANE_BINARY),
                      env("VOSTRANE_E2E_TOOLS_BINARY", VOSTRANE_TOOLS_BINARY),
                      {}};
    std::istringstream words(env("VOSTRANE_E2E_RUNNER", ""));
    for (std::string word; words >> word;) s.runner.push_back(word);
    return s;
  }();
  return server;
}

inline bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

#include "process.hpp"

// Starts `binary` (one of serverUnderTest()'s) through the runner, if there is one.
inline Process startServer(const std::string& binary, const std::string& workingDirectory,
                           const std::vector<std::string>& arguments = {}) {
  std::vector<std::string> words = serverUnderTest().command(binary, arguments);
  return Process(words.front(), workingDirectory, {words.begin() + 1, words.end()});
}
