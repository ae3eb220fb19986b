// SPDX-License-Identifier: Apache-2.0
#include "form_escape.hpp"

#include <gtest/gtest.h>

#include <string>

using form_escape::Form;

namespace {

std::string escaped(Form form, std::string_view text) {
  std::string out;
  appendEscaped(out, form, text);
  return out;
}

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// What one ASCII byte becomes in each form, by the rules the forms document.
std::string expectedJson(unsigned char b) {
  switch (b) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    case 0x7f:
      return "\\u007f";
    default:
      break;
  }
  if (b < 0x20) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", b);
    return buf;
  }
  return std::string(1, static_cast<char>(b));
}

std::string expectedXml(unsigned char b) {
  switch (b) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\'':
      return "&apos;";
    case '\r':
      return "&#13;";
    case '\t':
      return "\t";
    case '\n':
      return "\n";
    default:
      break;
  }
  if (b < 0x20 || b == 0x7f) return std::string(kFffd);
  return std::string(1, static_cast<char>(b));
}

std::string expectedPlain(unsigned char b) {
  if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7f) return std::string(kFffd);
  return std::string(1, static_cast<char>(b));
}

}  // namespace

// Every byte value alone, and between two letters: an ASCII byte by the form's rule, and any
// byte from 0x80 up, which alone is never UTF-8, as U+FFFD.
TEST(FormEscape, EveryByteAloneAndAmongLetters) {
  for (int value = 0; value < 256; ++value) {
    SCOPED_TRACE(value);
    const auto b = static_cast<unsigned char>(value);
    const std::string byte(1, static_cast<char>(b));
    const bool ascii = b < 0x80;
    const std::string json = ascii ? expectedJson(b) : std::string(kFffd);
    const std::string xml = ascii ? expectedXml(b) : std::string(kFffd);
    const std::string plain = ascii ? expectedPlain(b) : std::string(kFffd);
    EXPECT_EQ(escaped(Form::Json, byte), json);
    EXPECT_EQ(escaped(Form::Xml, byte), xml);
    EXPECT_EQ(escaped(Form::Plain, byte), plain);
    EXPECT_EQ(escaped(Form::Json, "a" + byte + "b"), "a" + json + "b");
    EXPECT_EQ(escaped(Form::Xml, "a" + byte + "b"), "a" + xml + "b");
    EXPECT_EQ(escaped(Form::Plain, "a" + byte + "b"), "a" + plain + "b");
    EXPECT_EQ(escapesNothing(Form::Json, byte), json == byte);
    EXPECT_EQ(escapesNothing(Form::Xml, byte), xml == byte);
    EXPECT_EQ(escapesNothing(Form::Plain, byte), plain == byte);
  }
}

TEST(FormEscape, Utf8IsKeptAndEachMaximalIllFormedPartIsOneReplacement) {
  struct Case {
    std::string_view name, text, json, xml;  // plain text escapes as JSON does here
  } cases[] = {
      {"two bytes", "\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"em dash", "a\xE2\x80\x94z", "a\xE2\x80\x94z", "a\xE2\x80\x94z"},
      {"four bytes", "\xF0\x9F\x8C\x90", "\xF0\x9F\x8C\x90", "\xF0\x9F\x8C\x90"},
      {"U+FFFD itself", "\xEF\xBF\xBD", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"U+FFFE is no XML character", "\xEF\xBF\xBE", "\xEF\xBF\xBE", kFffd},
      {"U+FFFF is no XML character", "\xEF\xBF\xBFx", "\xEF\xBF\xBFx", "\xEF\xBF\xBDx"},
      {"overlong two bytes", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong three bytes", "\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut short: one replacement", "\xE2\x80", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"cut short before a letter", "\xF0\x9F\x8Cz", "\xEF\xBF\xBDz", "\xEF\xBF\xBDz"},
      {"lone continuation", "\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"escapes around UTF-8", "\"\xC3\xA9<", "\\\"\xC3\xA9<", "&quot;\xC3\xA9&lt;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(escaped(Form::Json, c.text), c.json);
    EXPECT_EQ(escaped(Form::Xml, c.text), c.xml);
    std::string plain(c.json);
    if (c.text == "\"\xC3\xA9<") plain = c.text;
    EXPECT_EQ(escaped(Form::Plain, c.text), plain);
  }
}
