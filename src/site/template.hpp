#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "assets.hpp"
#include "byte_sink.hpp"
#include "result.hpp"

using FieldValue = std::variant<std::string_view, std::int64_t>;

// How a template reaches the fields of one page data record, by name.
struct FieldSource {
  std::string_view typeName;
  const void* record;
  std::optional<FieldValue> (*field)(const void* record, std::string_view name);
};

// A template parsed once into literal text and field references, so that rendering is only
// appends and escapes. Literal text is output byte for byte; `{{ .Name }}` inserts the field
// Name of the record, escaped for HTML text; integers are written in decimal.
class Template {
 public:
  // Keeps views of `text`, which must outlive the template and every answer it renders into.
  static Result<Template> parse(std::string_view name, std::string_view text);

  std::optional<Error> execute(ByteSink& out, const FieldSource& data) const;
  std::string_view name() const { return name_; }

 private:
  struct Segment {
    std::string_view text;  // literal bytes, or the field's name when `isField`
    bool isField = false;
    size_t line = 0;
  };

  std::string_view name_;
  std::vector<Segment> segments_;
};

// The parsed page templates, known by the base names of their files.
class TemplateSet {
 public:
  const Template* lookup(std::string_view name) const;
  std::optional<Error> execute(ByteSink& out, std::string_view name, const FieldSource& data) const;

 private:
  friend Result<TemplateSet> buildTemplateSet(const AssetTree& tree, std::string_view pattern);
  std::vector<Template> templates_;  // in name order; the first is the set's root
};

// Parses every file of `tree` matching `pattern`; the set, or the first error met.
Result<TemplateSet> buildTemplateSet(const AssetTree& tree, std::string_view pattern);
