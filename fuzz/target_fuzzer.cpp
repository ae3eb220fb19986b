// SPDX-License-Identifier: Apache-2.0
// Request targets and Host values.
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "host.hpp"
#include "request_target.hpp"

// Feeds the same bytes to the Host check and, with the connect flag off and on, to the target
// parser, whose authority must pass that check too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  bool host = validHost(in);
  for (unsigned char c : in)
    if (c <= 0x20 || c >= 0x7F) FUZZ_CHECK(!host);
  for (bool connect : {false, true}) {
    auto t = parseRequestTarget(in, connect);
    if (!t) continue;
    if (t->hasAuthority) FUZZ_CHECK(validHost(t->authority));
    if (in == "*")
      FUZZ_CHECK(!t->hasAuthority && t->rawPath.empty() && t->query.empty());
    else if (!t->hasAuthority)
      FUZZ_CHECK(!t->rawPath.empty() && t->rawPath[0] == '/');
    // Bytes from 0x80 up pass here, though a host refuses them; unsigned char keeps them from
    // comparing as negative.
    for (unsigned char c : t->rawPath) FUZZ_CHECK(c > 0x20 && c != 0x7F);
  }
  return 0;
}
