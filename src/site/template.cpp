// SPDX-License-Identifier: Apache-2.0
#include "template.hpp"

#include <string>

#include "content_type.hpp"
#include "form_escape.hpp"
#include "html.hpp"
#include "text.hpp"

namespace {

// Turns template text into a list of literal runs and field names, then renders records from that
// list into a ByteSink. Template::execute asks the FieldSource for each field by name as it goes,
// while BoundTemplate turns the names into indexes once, in its constructor, and afterwards only
// indexes the values it is given. Both write values through the same escaping rules and stop at
// the first refusal, returning `refused` as it then stands; what was put before that is not taken
// back. Templates hold views, and a BoundTemplate also points into its Template, which must
// therefore stay in place while it is used.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Accepts ASCII letters, digits and underscores, with no digit in front: "_x1" passes, "1x" does
// not. A dot is refused too, so a chained action such as {{ .A.B }} is a parse error.
bool isIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

size_t countLines(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

Error parseError(std::string_view name, size_t line, std::string_view what) {
  return Error{"template: " + std::string(name) + ":" + std::to_string(line) + ": " +
               std::string(what)};
}

}  // namespace

Result<Template> Template::parse(std::string_view name, std::string_view text, Escaping escaping) {
  Template t;
  t.name_ = name;
  t.source_ = text;
  t.escaping_ = escaping;
  size_t line = 1, pos = 0;
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      t.pieces_.push_back({text.substr(pos), {}, line});
      break;
    }
    std::string_view literal = text.substr(pos, open - pos);
    line += countLines(literal);
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return parseError(name, line, "unclosed action");
    std::string_view action = trim(text.substr(open + 2, close - open - 2));
    if (action.size() < 2 || action[0] != '.' || !isIdentifier(action.substr(1)))
      return parseError(
          name, line,
          "unexpected \"" + std::string(action) + "\" in action: only {{ .Field }} is understood");
    t.pieces_.push_back({literal, action.substr(1), line});
    line += countLines(text.substr(open, close + 2 - open));
    pos = close + 2;
  }
  if (!t.pieces_.empty() && !t.pieces_.front().text.empty())
    t.openingType_ = openingContentType(t.pieces_.front().text);
  return t;
}

namespace {

[[gnu::cold]] Error missingField(std::string_view name, size_t line, std::string_view field,
                                 std::string_view typeName) {
  return Error{"template: " + std::string(name) + ":" + std::to_string(line) + ": executing \"" +
               std::string(name) + "\" at <." + std::string(field) + ">: can't evaluate field " +
               std::string(field) + " in type " + std::string(typeName)};
}

form_escape::Form formOf(Escaping escaping) {
  return escaping == Escaping::Json  ? form_escape::Form::Json
         : escaping == Escaping::Xml ? form_escape::Form::Xml
                                     : form_escape::Form::Plain;
}

// Whether `text` goes into a page of `escaping` as it is.
bool keptWhole(Escaping escaping, std::string_view text) {
  return escaping == Escaping::Html ? escapesNothing(text) : escapesNothing(formOf(escaping), text);
}

// False when the sink refused a write.
bool writeValue(ByteSink& out, Escaping escaping, const FieldValue& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value))
    return out.write(Decimal(*number).view());
  std::string_view text = *std::get_if<std::string_view>(&value);
  // Most values (host names) hold nothing to escape: they go out in one write.
  if (keptWhole(escaping, text)) return out.write(text);
  bool taken = true;
  auto write = [&](std::string_view escaped) {
    if (taken) taken = out.write(escaped);
  };
  if (escaping == Escaping::Html)
    escapeHtml(text, write);
  else
    escapeForm(formOf(escaping), text, write);
  return taken;
}

}  // namespace

Result<void> Template::writeField(ByteSink& out, const FieldSource& data,
                                  const Piece& piece) const {
  std::optional<FieldValue> value = data.field(data.record, piece.field);
  if (!value) return missingField(name_, piece.line, piece.field, data.typeName);
  if (!writeValue(out, escaping_, *value)) return out.refusal();
  return {};
}

Result<void> Template::execute(ByteSink& out, const FieldSource& data) const {
  for (const Piece& piece : pieces_) {
    if (!piece.text.empty()) {
      // The text is the template's own, which outlives any answer it is rendered into; the
      // opening run says what the page's type is, found when the template was parsed.
      std::string_view type = &piece == pieces_.data() && openingType_ ? *openingType_ : "";
      if (!out.writeLasting(piece.text, type)) return out.refusal();
    }
    if (piece.field.empty()) continue;
    if (Result<void> written = writeField(out, data, piece); !written.ok()) return written;
  }
  return {};
}

BoundTemplate::BoundTemplate(const Template& t, std::string_view typeName,
                             std::initializer_list<std::string_view> fields)
    : template_(&t), escaping_(t.escaping_), typeName_(typeName) {
  const std::vector<Template::Piece>& pieces = t.pieces_;
  if (!pieces.empty()) opening_ = pieces.front().text;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Template::Piece& piece = pieces[i];
    if (piece.field.empty()) continue;  // only the last run has no field after it
    Step step{kMissingField, i + 1 < pieces.size() ? pieces[i + 1].text : std::string_view(),
              &piece};
    int index = 0;
    for (std::string_view name : fields) {
      if (name == piece.field) step.field = index;
      ++index;
    }
    steps_.push_back(step);
  }
  // The opening run says the page's type only when there is one.
  if (t.openingType_ && !opening_.empty()) openingType_ = *t.openingType_;
}

Result<void> BoundTemplate::execute(ByteSink& out, std::span<const FieldValue> values) const {
  return escaping_ == Escaping::Html ? executeAs<true>(out, values) : executeAs<false>(out, values);
}

// HTML pages, nearly every answer, have the escaping rule fixed at compile time; the other
// forms are rendered out of their way.
template <bool kHtml>
[[gnu::noinline]] Result<void> BoundTemplate::executeAs(ByteSink& out,
                                                        std::span<const FieldValue> values) const {
  // As Template::execute: the text outlives the answer, and the opening run says the type.
  if (!opening_.empty() && !out.writeLasting(opening_, openingType_)) [[unlikely]]
    return out.refusal();
  for (const Step& step : steps_) {
    if (step.field == kMissingField) [[unlikely]]
      return missingField(template_->name_, step.piece->line, step.piece->field, typeName_);
    if (!writeStep<kHtml>(out, step, values)) [[unlikely]]
      return out.refusal();
  }
  return {};
}

template <bool kHtml>
inline bool BoundTemplate::writeStep(ByteSink& out, const Step& step,
                                     std::span<const FieldValue> values) const {
  const Escaping escaping = kHtml ? Escaping::Html : escaping_;
  const FieldValue& value = values[static_cast<size_t>(step.field)];
  // A value with nothing to escape, as a host name, goes out with the run after it in one write.
  // So does a number, whose digits are copied as such a value is.
  const auto* text = std::get_if<std::string_view>(&value);
  if (text == nullptr)
    return out.write(Decimal(*std::get_if<std::int64_t>(&value)).view(), step.after);
  if (keptWhole(escaping, *text)) return out.write(*text, step.after);
  return writeValue(out, escaping, value) && (step.after.empty() || out.writeLasting(step.after));
}

// Compares names one by one and returns the first match. The pointer leads into the set's own
// vector, so it is good only while that set lives.
const Template* TemplateSet::lookup(std::string_view name) const {
  for (const Template& t : templates_)
    if (t.name() == name) return &t;
  return nullptr;
}

Result<void> TemplateSet::execute(ByteSink& out, std::string_view name,
                                  const FieldSource& data) const {
  const Template* t = lookup(name);
  if (t == nullptr)
    return Error{"template: no template \"" + std::string(name) + "\" associated with the set"};
  return t->execute(out, data);
}

Result<TemplateSet> buildTemplateSet(const AssetTree& tree, std::string_view pattern) {
  std::vector<std::string_view> names = tree.glob(pattern);
  if (names.empty())
    return Error{"template: pattern matches no files: `" + std::string(pattern) + "`"};
  TemplateSet set;
  for (std::string_view file : names) {
    Result<std::string_view> text = tree.readFile(file);
    if (!text.ok()) return text.error();
    // The template keeps views of both name and text, so the storage behind them must outlive the
    // set. One file that fails to parse discards the whole set.
    Result<Template> parsed = Template::parse(baseName(file), text.value());
    if (!parsed.ok()) return parsed.error();
    set.templates_.push_back(std::move(parsed.value()));
  }
  return set;
}
