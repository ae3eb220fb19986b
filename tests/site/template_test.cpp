// SPDX-License-Identifier: Apache-2.0
#include "template.hpp"

#include <gtest/gtest.h>

#include "content_type.hpp"
#include "html.hpp"
#include "pages.hpp"

namespace {

class StringSink final : public ByteSink {
 public:
  bool write(std::string_view bytes, std::string_view lasting = {}) override {
    if (refuse) return false;
    out += bytes;
    out += lasting;
    return true;
  }
  Error refusal() const override { return Error{"refused"}; }
  std::string out;
  bool refuse = false;
};

std::string render(std::string_view text, const FieldSource& data) {
  auto t = Template::parse("t.html", text);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().message);
  StringSink sink;
  auto rendered = t.value().execute(sink, data);
  EXPECT_TRUE(rendered.ok()) << (rendered.ok() ? "" : rendered.error().message);
  return sink.out;
}

}  // namespace

TEST(Escaping, FollowsThePageRule) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a'b&c+d", "a&#39;b&amp;c&#43;d"},
      {"\"<>", "&#34;&lt;&gt;"},
      {std::string_view("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"caf\xC3\xA9 \xE2\x98\x95", "caf\xC3\xA9 \xE2\x98\x95"},
      {"=;:/?#%`", "=;:/?#%`"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    std::string out;
    appendEscapedHtml(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(Escaping, EachReplacedByteWhereverItFallsInAValue) {
  struct Case {
    char byte;
    std::string_view replacement;
  } cases[] = {{'\0', "\xEF\xBF\xBD"}, {'"', "&#34;"}, {'&', "&amp;"}, {'\'', "&#39;"},
               {'+', "&#43;"},         {'<', "&lt;"},  {'>', "&gt;"}};
  // Values of 1 to 11 bytes, so that the byte falls at every place of a group looked up at
  // once, and after it; the bytes around it are kept, each as it is.
  const std::string_view kept = "ab.9:-_\x7F\xFF\xC3\xA9";
  for (const Case& c : cases) {
    for (size_t size = 1; size <= kept.size(); ++size) {
      for (size_t at = 0; at < size; ++at) {
        std::string value(kept.substr(0, size));
        value[at] = c.byte;
        SCOPED_TRACE(testing::Message()
                     << "byte " << int(c.byte) << " at " << at << " of " << size);
        std::string expected =
            value.substr(0, at) + std::string(c.replacement) + value.substr(at + 1);
        std::string out;
        appendEscapedHtml(out, value);
        EXPECT_EQ(out, expected);
      }
    }
  }
}

TEST(Template, CopiesLiteralsAndInsertsEscapedFields) {
  NonErrorPageData host{"<x>"};
  EXPECT_EQ(render("a {{ .Hostname }} b {{.Hostname}}\n", fieldsOf(host)),
            "a &lt;x&gt; b &lt;x&gt;\n");
  EXPECT_EQ(render("no actions at all } {", fieldsOf(host)), "no actions at all } {");
  ErrorPageData error{-7, "T'", "D"};
  EXPECT_EQ(render("{{ .StatusCode }}|{{ .Title }}|{{ .Description }}", fieldsOf(error)),
            "-7|T&#39;|D");
  EXPECT_EQ(render("", fieldsOf(error)), "");
}

// A sink that records which writes said the type of what they open.
class TypeNotingSink final : public ByteSink {
 public:
  bool write(std::string_view bytes, std::string_view lasting = {}) override {
    out += bytes;
    out += lasting;
    return true;
  }
  bool writeLasting(std::string_view bytes, std::string_view type = {}) override {
    if (!type.empty()) {
      if (!out.empty()) notedLate = true;
      noted = type;
    }
    return write(bytes);
  }
  std::string out;
  std::optional<std::string_view> noted;
  bool notedLate = false;
};

TEST(Template, TheOpeningRunSaysThePagesTypeWhenItAloneDecidesIt) {
  struct Case {
    std::string_view name, text;
    std::optional<std::string_view> type;
  } cases[] = {
      {"an HTML opening", "<!DOCTYPE html>\n<p>{{ .Hostname }}</p>", "text/html; charset=utf-8"},
      {"no field at all", "<html>plain</html>", "text/html; charset=utf-8"},
      {"text too short to decide", "Host: {{ .Hostname }}", std::nullopt},
      {"a field first", "{{ .Hostname }}<html>", std::nullopt},
      {"a signature cut by a field", "<p{{ .Hostname }}>", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto t = Template::parse("t.html", c.text);
    ASSERT_TRUE(t.ok());
    for (std::string_view host : {"h", ">", "\x01"}) {
      TypeNotingSink sink;
      NonErrorPageData data{host};
      ASSERT_TRUE(t.value().execute(sink, fieldsOf(data)).ok());
      EXPECT_EQ(sink.noted, c.type);
      EXPECT_FALSE(sink.notedLate);
      // What the page says of itself is what sniffing the rendered page finds.
      if (sink.noted) {
        EXPECT_EQ(*sink.noted, sniffContentType(sink.out));
      }
    }
  }
}

TEST(Template, ParseErrorsNameTheTemplateAndLine) {
  struct Case {
    std::string_view text, message;
  } cases[] = {
      {"line1\n{{ .Name", "template: t.html:2: unclosed action"},
      {"a\nb\n{{ if .X }}", "template: t.html:3: unexpected \"if .X\""},
      {"{{ }}", "template: t.html:1: unexpected \"\""},
      {"{{ Name }}", "template: t.html:1: unexpected \"Name\""},
      {"{{ .Na-me }}", "template: t.html:1: unexpected \".Na-me\""},
      {"{{ . }}", "template: t.html:1: unexpected \".\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto t = Template::parse("t.html", c.text);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message.substr(0, c.message.size()), c.message);
  }
}

TEST(Template, MissingFieldAndRefusedWritesAreExecutionErrors) {
  auto t = Template::parse("t.html", "x\n{{ .Missing }}");
  ASSERT_TRUE(t.ok());
  StringSink sink;
  NonErrorPageData data{"h"};
  auto rendered = t.value().execute(sink, fieldsOf(data));
  ASSERT_FALSE(rendered.ok());
  const Error& err = rendered.error();
  EXPECT_NE(err.message.find("t.html:2"), std::string::npos) << err.message;
  EXPECT_NE(err.message.find("Missing"), std::string::npos);
  EXPECT_NE(err.message.find("NonErrorPageData"), std::string::npos);

  StringSink refusing;
  refusing.refuse = true;
  auto written = Template::parse("t", "abc").value().execute(refusing, fieldsOf(data));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message, "refused");
}

TEST(Escaping, TheWordAtATimeCheckAgreesWithTheRuleForEveryByteAnywhere) {
  // Each byte value at each place of values on both sides of the eight-byte steps, among
  // bytes kept as they are: the quick check says "nothing to escape" exactly when the rule
  // leaves the value as it was.
  for (size_t length : {1u, 7u, 8u, 9u, 13u, 16u, 17u, 24u}) {
    for (size_t at = 0; at < length; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string value;
        for (size_t i = 0; i < length; ++i) value += "bench.example-1:\xc3\xa9"[i % 18];
        value[at] = static_cast<char>(byte);
        std::string escaped;
        appendEscapedHtml(escaped, value);
        ASSERT_EQ(escapesNothing(value), escaped == value)
            << "length " << length << " at " << at << " byte " << byte;
      }
    }
  }
}

TEST(BoundTemplate, RendersWhatTheTemplateRendersWithFieldsFoundByName) {
  struct Case {
    std::string_view name, text;
  } cases[] = {
      {"a field between runs", "<!DOCTYPE html>\n<p>{{ .Title }}</p>\n"},
      {"fields side by side", "{{ .StatusCode }}{{ .Title }}{{ .Description }}"},
      {"no field", "plain"},
      {"empty", ""},
      {"a field the record lacks", "a\nb {{ .Title }}\n{{ .Missing }} c"},
  };
  ErrorPageData data{404, "Not <Found> & \"gone\" '+'", std::string_view("nul\0here", 8)};
  const FieldValue values[] = {data.StatusCode, data.Title, data.Description};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto t = Template::parse("t.html", c.text);
    ASSERT_TRUE(t.ok());
    BoundTemplate bound(t.value(), "ErrorPageData", {"StatusCode", "Title", "Description"});
    TypeNotingSink byName, byIndex;
    auto nameErr = t.value().execute(byName, fieldsOf(data));
    auto indexErr = bound.execute(byIndex, values);
    EXPECT_EQ(byIndex.out, byName.out);
    EXPECT_EQ(byIndex.noted, byName.noted);
    ASSERT_EQ(indexErr.ok(), nameErr.ok());
    if (!nameErr.ok()) {
      EXPECT_EQ(indexErr.error().message, nameErr.error().message);
    }
  }
  StringSink refusing;
  refusing.refuse = true;
  auto t = Template::parse("t", "abc");
  BoundTemplate bound(t.value(), "ErrorPageData", {});
  auto written = bound.execute(refusing, {});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message, "refused");
}

TEST(TemplateSet, BuildsFromTheFilesThePatternMatches) {
  constexpr AssetEntry entries[] = {{"templates/", {}, true},
                                    {"templates/a.html", "A{{ .Hostname }}", false},
                                    {"templates/b.html", "B", false},
                                    {"templates/c.txt", "{{ broken", false}};
  AssetTree tree{entries};
  auto set = buildTemplateSet(tree, "templates/*.html");
  ASSERT_TRUE(set.ok()) << set.error().message;
  EXPECT_NE(set.value().lookup("a.html"), nullptr);
  EXPECT_NE(set.value().lookup("b.html"), nullptr);
  EXPECT_EQ(set.value().lookup("c.txt"), nullptr);
  StringSink sink;
  NonErrorPageData data{"h"};
  EXPECT_TRUE(set.value().execute(sink, "a.html", fieldsOf(data)).ok());
  EXPECT_EQ(sink.out, "Ah");
  EXPECT_FALSE(set.value().execute(sink, "zzz.html", fieldsOf(data)).ok());
}

TEST(TemplateSet, ReportsAnEmptyMatchAndParseErrors) {
  constexpr AssetEntry empty[] = {{"templates/", {}, true}, {"templates/readme.txt", "x", false}};
  auto none = buildTemplateSet(AssetTree{empty}, "templates/*.html");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "template: pattern matches no files: `templates/*.html`");

  constexpr AssetEntry broken[] = {{"templates/", {}, true},
                                   {"templates/bad.html", "a\n{{ .X ", false},
                                   {"templates/ok.html", "fine", false}};
  auto bad = buildTemplateSet(AssetTree{broken}, "templates/*.html");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "template: bad.html:2: unclosed action");
}

TEST(TemplateSet, TheShippedTemplatesParse) {
  auto set = buildTemplateSet(templatesFS, "templates/*.html");
  ASSERT_TRUE(set.ok()) << set.error().message;
  for (const char* name : {"default.html", "error.html", "maintenance.html"})
    EXPECT_NE(set.value().lookup(name), nullptr) << name;
}
