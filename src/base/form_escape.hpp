// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// The escaping rules of a page's other forms (JSON, XML, plain text), each a table of what
// every byte becomes, as the HTML rule is. All three give UTF-8: a well-formed UTF-8 sequence
// is kept, and each maximal part of an ill-formed one (Unicode §3.9, "U+FFFD substitution of
// maximal subparts") becomes one U+FFFD, so that a reader that checks finds nothing wrong.
namespace form_escape {

enum class Form : std::uint8_t { Json, Xml, Plain };

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
// In the tables: 0 keeps the byte; kNonAscii sends it to the UTF-8 check; any other value is
// one more than its index in the form's replacements.
inline constexpr std::uint8_t kNonAscii = 0xFF;

struct JsonControls {
  char text[32][7];
};
// RFC 8259 §7: every control byte as "\u00XX".
inline constexpr JsonControls kJsonControls = [] {
  JsonControls c{};
  constexpr char hex[] = "0123456789abcdef";
  for (int b = 0; b < 32; ++b) {
    const char s[7] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 15], 0};
    for (int i = 0; i < 7; ++i) c.text[b][i] = s[i];
  }
  return c;
}();

// JSON: the control bytes as \uXXXX escapes (\b \t \n \f \r by their short forms), '"' and
// '\' escaped, and DEL as \u007f, which JSON allows as is but no reader of a page wants.
inline constexpr std::array<std::string_view, 37> kJson = [] {
  std::array<std::string_view, 37> r{};
  for (int b = 0; b < 32; ++b) r[b] = std::string_view(kJsonControls.text[b], 6);
  r['\b'] = "\\b";
  r['\t'] = "\\t";
  r['\n'] = "\\n";
  r['\f'] = "\\f";
  r['\r'] = "\\r";
  r[32] = "\\\"";
  r[33] = "\\\\";
  r[34] = "\\u007f";
  return r;
}();

// XML 1.0 §2.2, §2.4: the five markup bytes as entity references; CR as a character
// reference, which end-of-line handling would otherwise turn into LF; tab and LF kept; every
// other control byte, and DEL, is not a character XML 1.0 can hold in any form: U+FFFD.
inline constexpr std::array<std::string_view, 7> kXml = {"&amp;",  "&lt;",  "&gt;",      "&quot;",
                                                         "&apos;", "&#13;", kReplacement};

// Plain text: as it is, but for the control bytes other than tab and LF, and DEL, which a
// terminal that shows the answer would act on: U+FFFD.
inline constexpr std::array<std::string_view, 1> kPlain = {kReplacement};

inline constexpr std::array<std::array<std::uint8_t, 256>, 3> kClasses = [] {
  std::array<std::array<std::uint8_t, 256>, 3> t{};
  for (auto& form : t)
    for (int b = 0x80; b < 256; ++b) form[b] = kNonAscii;
  auto& json = t[0];
  for (int b = 0; b < 32; ++b) json[b] = static_cast<std::uint8_t>(b + 1);
  json['"'] = 33;
  json['\\'] = 34;
  json[0x7f] = 35;
  auto& xml = t[1];
  for (int b = 0; b < 32; ++b) xml[b] = 7;
  xml[0x7f] = 7;
  xml['\t'] = xml['\n'] = 0;
  xml['&'] = 1;
  xml['<'] = 2;
  xml['>'] = 3;
  xml['"'] = 4;
  xml['\''] = 5;
  xml['\r'] = 6;
  auto& plain = t[2];
  for (int b = 0; b < 32; ++b) plain[b] = 1;
  plain[0x7f] = 1;
  plain['\t'] = plain['\n'] = 0;
  return t;
}();

inline std::string_view replacement(Form form, std::uint8_t cls) {
  switch (form) {
    case Form::Json:
      return kJson[cls - 1];
    case Form::Xml:
      return kXml[cls - 1];
    case Form::Plain:
      break;
  }
  return kPlain[cls - 1];
}

// The length of the well-formed UTF-8 sequence at `i` (Unicode Table 3-7), or, negated, that
// of the maximal part of an ill-formed one there (at least 1). XML also refuses U+FFFE and
// U+FFFF, which are not characters it can hold.
int utf8Sequence(const unsigned char* b, size_t i, size_t size, bool xml);

}  // namespace form_escape

// Calls `emit` with consecutive pieces of `text` escaped for `form`.
template <class Emit>
void escapeForm(form_escape::Form form, std::string_view text, Emit&& emit) {
  using namespace form_escape;
  const auto& classes = kClasses[static_cast<size_t>(form)];
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t start = 0, i = 0;
  while (i < size) {
    const std::uint8_t cls = classes[bytes[i]];
    if (cls == 0) {
      ++i;
      continue;
    }
    int length = 1;
    if (cls == kNonAscii) {
      length = utf8Sequence(bytes, i, size, form == Form::Xml);
      if (length > 0) {
        i += static_cast<size_t>(length);
        continue;
      }
      length = -length;
    }
    if (i > start) emit(text.substr(start, i - start));
    emit(cls == kNonAscii ? kReplacement : replacement(form, cls));
    i += static_cast<size_t>(length);
    start = i;
  }
  if (size > start) emit(text.substr(start));
}

// Whether escaping `text` for `form` leaves it as it is: every byte is kept.
bool escapesNothing(form_escape::Form form, std::string_view text);

// Appends the escaped `text` to `out`.
void appendEscaped(std::string& out, form_escape::Form form, std::string_view text);
