#include "content_type.hpp"

#include <gtest/gtest.h>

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
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    EXPECT_EQ(sniffContentType(c.body), c.type);
  }
}

TEST(ContentTypeForName, ByExtension) {
  EXPECT_EQ(contentTypeForName("static/error.css"), "text/css; charset=utf-8");
  EXPECT_EQ(contentTypeForName("a.html"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeForName("a.unknown"), "");
}
