// SPDX-License-Identifier: Apache-2.0
// Request targets and Host values.
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "host.hpp"
#include "request_target.hpp"
#include "target_scan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  bool host = validHost(in);
  for (unsigned char c : in)
    if (c <= 0x20 || c >= 0x7F) FUZZ_CHECK(!host);
  // Only what the request line's scan takes as a target is split, as in a request.
  const TargetScan scan = scanTarget(in.data(), in.data() + in.size());
  if (scan.stop != in.data() + in.size()) return 0;
  for (bool connect : {false, true}) {
    auto t = splitRequestTarget(in, connect, scan.query);
    // The scan's hint that there is no '?' only saves the search for one.
    auto searched = splitRequestTarget(in, connect, true);
    FUZZ_CHECK(t.has_value() == searched.has_value());
    if (!t) continue;
    FUZZ_CHECK(t->rawPath == searched->rawPath && t->query == searched->query &&
               t->authority == searched->authority);
    if (t->hasAuthority) FUZZ_CHECK(validHost(t->authority));
    if (in == "*")
      FUZZ_CHECK(!t->hasAuthority && t->rawPath.empty() && t->query.empty());
    else if (!t->hasAuthority)
      FUZZ_CHECK(!t->rawPath.empty() && t->rawPath[0] == '/');
    for (unsigned char c : t->rawPath) FUZZ_CHECK(c > 0x20 && c != 0x7F);
  }
  return 0;
}
