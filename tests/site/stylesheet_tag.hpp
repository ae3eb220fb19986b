// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstdio>
#include <memory>
#include <string>

// The stylesheet's entity-tag as worked out here, by another program, from the file in the
// sources: the first 128 bits of its SHA-256 in hexadecimal, quoted.
inline std::string expectedStylesheetTag() {
  std::string command = "sha256sum " + std::string(VOSTRANE_SOURCE_DIR) + "/src/static/error.css";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::array<char, 64> hex{};
  if (!pipe || std::fread(hex.data(), 1, hex.size(), pipe.get()) != hex.size())
    return "sha256sum failed";
  return "\"" + std::string(hex.data(), 32) + "\"";
}
