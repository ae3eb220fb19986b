// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "assets.hpp"
#include "byte_sink.hpp"
#include "result.hpp"

using FieldValue = std::variant<std::string_view, std::int64_t>;

// The grammar a template's values are escaped for: HTML text, or a page's other forms.
enum class Escaping : std::uint8_t { Html, Json, Xml, Plain };

// How a template reaches the fields of one page data record, by name.
struct FieldSource {
  std::string_view typeName;
  const void* record;
  std::optional<FieldValue> (*field)(const void* record, std::string_view name);
};

// A template split once into literal runs around its values, so that rendering is only views of
// the runs and escaped values. Literal text is output byte for byte; `{{ .Name }}` inserts the
// field Name of the record, escaped for HTML text (or the grammar the template is parsed for);
// integers are written in decimal.
class Template {
 public:
  // Keeps views of `text`, which must outlive the template and every answer it renders into.
  static Result<Template> parse(std::string_view name, std::string_view text,
                                Escaping escaping = Escaping::Html);

  // Renders the record into `out`: a refused write gives the sink's refusal.
  Result<void> execute(ByteSink& out, const FieldSource& data) const;
  std::string_view name() const { return name_; }
  // The text it was parsed from.
  std::string_view source() const { return source_; }

 private:
  friend class BoundTemplate;
  // A literal run and the field that follows it; the last run may have none.
  struct Piece {
    std::string_view text;
    std::string_view field;  // empty when no field follows
    size_t line = 0;         // the field's line
  };

  Result<void> writeField(ByteSink& out, const FieldSource& data, const Piece& piece) const;

  std::string_view name_;
  std::string_view source_;
  Escaping escaping_ = Escaping::Html;
  std::vector<Piece> pieces_;
  // The type of every page this template renders, when its opening run alone decides it.
  std::optional<std::string_view> openingType_;
};

// A template with its fields found once among those of one record type, so that rendering a
// record looks none up by name. It renders what the template does with a FieldSource for the
// same record, errors included; it keeps views of the template's text, as the template does.
class BoundTemplate {
 public:
  // `fields` names the record's fields in the order execute's `values` gives them.
  BoundTemplate(const Template& t, std::string_view typeName,
                std::initializer_list<std::string_view> fields);

  Result<void> execute(ByteSink& out, std::span<const FieldValue> values) const;

 private:
  static constexpr int kMissingField = -1;  // the record has no field of that name
  // A field and the literal run that follows it, which a sink takes in one write.
  struct Step {
    int field = kMissingField;  // the index into execute's values
    std::string_view after;
    const Template::Piece* piece = nullptr;
  };

  template <bool kHtml>
  Result<void> executeAs(ByteSink& out, std::span<const FieldValue> values) const;
  template <bool kHtml>
  // False when the sink refused a write; a missing field never reaches here.
  bool writeStep(ByteSink& out, const Step& step, std::span<const FieldValue> values) const;

  const Template* template_;
  Escaping escaping_;
  std::string_view typeName_;
  std::string_view opening_;      // the run before the first field
  std::string_view openingType_;  // the template's, when its opening run says it
  std::vector<Step> steps_;
};

// The parsed page templates, known by the base names of their files.
class TemplateSet {
 public:
  const Template* lookup(std::string_view name) const;
  Result<void> execute(ByteSink& out, std::string_view name, const FieldSource& data) const;

 private:
  friend Result<TemplateSet> buildTemplateSet(const AssetTree& tree, std::string_view pattern);
  std::vector<Template> templates_;  // in name order; the first is the set's root
};

// Parses every file of `tree` matching `pattern`; the set, or the first error met.
Result<TemplateSet> buildTemplateSet(const AssetTree& tree, std::string_view pattern);
