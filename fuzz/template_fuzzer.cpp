// SPDX-License-Identifier: Apache-2.0
// Template parsing: whatever parses also renders.
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "template.hpp"

namespace {

class Sink final : public ByteSink {
 public:
  bool write(std::string_view bytes, std::string_view lasting = {}) override {
    out += bytes;
    out += lasting;
    return true;
  }
  std::string out;
};

std::optional<FieldValue> anyField(const void*, std::string_view name) {
  if (name.size() % 2) return FieldValue{std::int64_t(-42)};
  return FieldValue{std::string_view("<'&\"+>")};
}

// The fields a bound template is given: some names a template uses, and others it does not.
constexpr std::string_view kKnown[] = {"A", "Bb", "Hostname", "Title"};

std::optional<FieldValue> knownField(const void*, std::string_view name) {
  for (std::string_view known : kKnown)
    if (name == known) return anyField(nullptr, name);
  return std::nullopt;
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
  FUZZ_CHECK(t.value().execute(sink, fields).ok());
  if (text.find("{{") == std::string_view::npos) FUZZ_CHECK(sink.out == text);

  // Bound to its fields once, it renders the same bytes and fails the same way.
  BoundTemplate bound(t.value(), "Known", {kKnown[0], kKnown[1], kKnown[2], kKnown[3]});
  FieldValue values[4];
  for (size_t i = 0; i < 4; ++i) values[i] = *anyField(nullptr, kKnown[i]);
  Sink byName, byIndex;
  Result<void> nameErr = t.value().execute(byName, FieldSource{"Known", nullptr, knownField});
  Result<void> indexErr = bound.execute(byIndex, values);
  FUZZ_CHECK(byName.out == byIndex.out);
  FUZZ_CHECK(nameErr.ok() == indexErr.ok());
  if (!nameErr.ok()) FUZZ_CHECK(nameErr.error().message == indexErr.error().message);
  return 0;
}
