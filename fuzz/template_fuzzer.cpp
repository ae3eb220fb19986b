// SPDX-License-Identifier: Apache-2.0
// Template parsing: whatever parses also renders.
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "template.hpp"

namespace {

class Sink final : public ByteSink {
 public:
  std::optional<Error> write(std::string_view bytes) override {
    out += bytes;
    return std::nullopt;
  }
  std::string out;
};

std::optional<FieldValue> anyField(const void*, std::string_view name) {
  if (name.size() % 2) return FieldValue{std::int64_t(-42)};
  return FieldValue{std::string_view("<'&\"+>")};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<Template> t = Template::parse("fuzz.html", text);
  if (!t.ok()) {
    FUZZ_CHECK(t.error().message.rfind("template: fuzz.html:", 0) == 0);
    return 0;
  }
  Sink sink;
  FieldSource fields{"Any", nullptr, anyField};
  FUZZ_CHECK(!t.value().execute(sink, fields));
  if (text.find("{{") == std::string_view::npos) FUZZ_CHECK(sink.out == text);
  return 0;
}
