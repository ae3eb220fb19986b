// SPDX-License-Identifier: Apache-2.0
// Path cleaning, percent-decoding and escaping.
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string cleaned = cleanPath(in);
  FUZZ_CHECK(cleanPath(cleaned) == cleaned);  // a cleaned path cleans to itself
  FUZZ_CHECK(isCleanPath(cleaned));
  if (isCleanPath(in)) FUZZ_CHECK(cleaned == in);
  FUZZ_CHECK(isCleanPath(in) == (cleaned == in));  // and only a clean path cleans to itself

  std::string escaped;
  appendEscapedPath(escaped, in);
  for (unsigned char c : escaped) FUZZ_CHECK(c > 0x20 && c < 0x7F);
  std::string decoded;
  FUZZ_CHECK(percentDecode(escaped, decoded));
  FUZZ_CHECK(decoded == in);  // escaping loses nothing

  std::string any;
  (void)percentDecode(in, any);
  return 0;
}
