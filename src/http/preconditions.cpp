// SPDX-License-Identifier: Apache-2.0
#include "preconditions.hpp"

#include "byte_classes.hpp"
#include "text.hpp"

namespace {

enum class Comparison { Strong, Weak };

// Whether the list of entity-tags in `value` (#entity-tag, or "*") holds one that matches
// `etag` (RFC 9110 §8.8.3.2). Parsing stops at the first element that is not an entity-tag:
// nothing after it can be told apart with certainty.
bool listMatches(std::string_view value, std::string_view etag, Comparison how) {
  value = byte_class::trimOws(value);
  if (value == "*") return true;  // any current representation (§13.1.1, §13.1.2)
  while (!value.empty()) {
    if (value[0] == ',' || byte_class::isOws(value[0])) {
      value.remove_prefix(1);
      continue;
    }
    bool weak = value.starts_with("W/");
    if (weak) value.remove_prefix(2);
    if (value.empty() || value[0] != '"') return false;
    // entity-tag = [ "W/" ] DQUOTE *etagc DQUOTE; etagc excludes only DQUOTE, SP and controls.
    size_t close = value.find('"', 1);
    if (close == std::string_view::npos) return false;
    std::string_view tag = value.substr(0, close + 1);
    for (unsigned char c : tag.substr(1, tag.size() - 2))
      if (c <= 0x20 || c == 0x7F) return false;
    if (!etag.empty() && tag == etag && (how == Comparison::Weak || !weak)) return true;
    value.remove_prefix(close + 1);
    std::string_view rest = byte_class::trimOws(value);
    if (!rest.empty() && rest[0] != ',') return false;
    value = rest;
  }
  return false;
}

// Whether the field `name` is present, and whether its lines together match (§5.3: several
// lines of a list field are one list).
struct Field {
  bool present = false;
  bool matches = false;
};
Field conditionField(const Request& r, std::string_view name, std::string_view etag,
                     Comparison how) {
  Field f;
  for (const HeaderField& h : r.headers) {
    if (!equalsIgnoreCase(h.name, name)) continue;
    f.present = true;
    f.matches = f.matches || listMatches(h.value, etag, how);
  }
  return f;
}

}  // namespace

Precondition evaluatePreconditions(const Request& r, std::string_view etag) {
  // §13.2.2 step 1: If-Match compares strongly (§13.1.1).
  Field ifMatch = conditionField(r, "If-Match", etag, Comparison::Strong);
  if (ifMatch.present && !ifMatch.matches) return Precondition::Failed;
  // Step 3: If-None-Match compares weakly (§13.1.2).
  Field ifNoneMatch = conditionField(r, "If-None-Match", etag, Comparison::Weak);
  if (ifNoneMatch.present && ifNoneMatch.matches)
    return r.method == "GET" || r.method == "HEAD" ? Precondition::NotModified
                                                   : Precondition::Failed;
  return Precondition::Proceed;
}

bool ifRangeHolds(const Request& r, std::string_view etag) {
  std::optional<std::string_view> value = r.header("If-Range");
  if (!value) return true;
  std::string_view v = byte_class::trimOws(*value);
  // If-Range = entity-tag / HTTP-date; a weak tag never holds (§13.1.5).
  return !etag.empty() && v == etag;
}
