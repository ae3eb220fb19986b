// SPDX-License-Identifier: Apache-2.0
#include "content_type.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

// Checks content types found from a body's bytes, from its opening alone, and from a file name.
// The opening is the delicate case: a type may be decided early only if no later byte could change
// it, so each decision is compared with sniffing the complete body.
TEST(SniffContentType, HtmlSignaturesTextAndBinary) {
  struct Case {
    std::string_view body, type;
  } cases[] = {
      {"<!DOCTYPE html>\n<html>", "text/html; charset=utf-8"},
      {"  \n\t<!doctype HTML>", "text/html; charset=utf-8"},
      {"<html lang=\"en\">", "text/html; charset=utf-8"},
      {"<HTML>", "text/html; charset=utf-8"},
      {"<a href=\"/x\">Moved</a>", "text/html; charset=utf-8"},
      {"<!-- comment -->", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<!DOCTYPE html", "text/plain; charset=utf-8"},
      {"404 page not found\n", "text/plain; charset=utf-8"},
      {"caf\xC3\xA9", "text/plain; charset=utf-8"},
      {std::string_view("\x00\x01\x02", 3), "application/octet-stream"},
  };
  // Leading white space is skipped and case is ignored, but a tag must be followed by a space or
  // ">". That is why "<htmlx>" and the unfinished doctype count as plain text.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    EXPECT_EQ(sniffContentType(c.body), c.type);
  }
}

TEST(OpeningContentType, DecidesOnlyWhatEveryBodyItOpensSniffsTo) {
  const std::string longText(600, 'x');
  const std::string longSpace(600, ' ');
  // One byte short of the 512 that are examined: a binary byte could still arrive in the last
  // place, so nothing may be decided yet. The 600-byte strings fill that window.
  const std::string justShort(511, 'y');
  struct Case {
    std::string_view name, opening;
    std::optional<std::string_view> type;  // what the opening alone decides, if anything
  } cases[] = {
      {"the pages' opening", "<!DOCTYPE html>\n<html lang=\"en\">", "text/html; charset=utf-8"},
      {"a signature and the byte after it", "\n <p>", "text/html; charset=utf-8"},
      {"a signature without the byte after it", "\n <p", std::nullopt},
      {"half a signature", "<!DOCTY", std::nullopt},
      {"short text", "hello", std::nullopt},
      {"short binary", std::string_view("\x01\x02", 2), std::nullopt},
      {"only white space", "  \n", std::nullopt},
      {"text past what is looked at", longText, "text/plain; charset=utf-8"},
      {"white space past what is looked at", longSpace, "text/plain; charset=utf-8"},
      {"one byte short of it", justShort, std::nullopt},
  };
  // What may follow an opening: nothing, text, binary, white space, and the rest of a signature.
  const std::string_view tails[] = {"",      "more text",   std::string_view("\0\x01", 2),
                                    "   \t", "<html>",      "TYPE html>",
                                    ">",     "\x1B binary", "<b>"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::optional<std::string_view> decided = openingContentType(c.opening);
    EXPECT_EQ(decided, c.type);
    // An undecided opening makes no promise, so there is nothing to hold the tails against.
    if (!decided) continue;
    for (std::string_view tail : tails) {
      SCOPED_TRACE(std::string(tail));
      // For example, 600 letters followed by binary bytes must stay plain text, because the tail
      // falls outside the examined part.
      EXPECT_EQ(sniffContentType(std::string(c.opening) + std::string(tail)), *decided);
    }
  }
}

TEST(ContentTypeForName, ByExtension) {
  EXPECT_EQ(contentTypeForName("static/error.css"), "text/css; charset=utf-8");
  EXPECT_EQ(contentTypeForName("a.html"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeForName("a.unknown"), "");
}
