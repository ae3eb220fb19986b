// SPDX-License-Identifier: Apache-2.0
// The request parser against its oracle, Beast's parser as the server used it before: the same
// bytes go to both, and any difference in what they refuse, how they say it, or what they read
// from a header they take stops the run (tests/support/oracle/beast_header.hpp lists the
// differences that are allowed, and why).
#include <cstdint>
#include <string>
#include <string_view>

#include "beast_header.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // A header reaches the parser as the session hands it over: after the empty lines before
  // it, which the session drops, and never starting with a CR, which it refuses itself.
  while (!input.empty() && (input[0] == '\n' || input.starts_with("\r\n")))
    input.remove_prefix(input[0] == '\n' ? 1 : 2);
  if (input.empty() || input[0] == '\r') return 0;
  std::string difference = differenceFromOracle(input);
  if (!difference.empty()) {
    std::fprintf(stderr, "differs from the oracle: %s\n", difference.c_str());
    FUZZ_CHECK(difference.empty());
  }
  return 0;
}
