// SPDX-License-Identifier: Apache-2.0
#include "assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "stylesheet_tag.hpp"

namespace {

// Checks look-up, listing and wildcard matching on a small tree written out here, then the trees
// compiled into the program against the files they come from. The entries stand in name order, a
// directory with its trailing slash ahead of what it holds, and the expected lists follow that
// order. The later tests go through readSource, so they need the source directory on disk at run
// time.
constexpr AssetEntry kEntries[] = {
    {"static/", {}, true},
    {"static/a.css", "a{}", false},
    {"static/b.html", "<p>", false},
    {"static/sub/", {}, true},
    {"static/sub/c.css", "c", false},
    {"templates/", {}, true},
    {"templates/a.html", "A", false},
    {"templates/b.htm", "B", false},
    {"templates/c.html", "C", false},
};
constexpr AssetTree kTree{kEntries};

// Binary mode keeps line ends as they are, which a byte-for-byte comparison needs. A file that
// cannot be opened gives an empty string, not an error, so a wrong path shows up as a failed
// comparison.
std::string readSource(const std::string& relative) {
  std::ifstream in(std::string(VOSTRANE_SOURCE_DIR) + "/src/" + relative, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(AssetTree, OpensFilesAndDirectoriesWithOrWithoutSlash) {
  ASSERT_NE(kTree.open("static/a.css"), nullptr);
  EXPECT_FALSE(kTree.open("static/a.css")->directory);
  EXPECT_EQ(kTree.open("static/a.css")->content.size(), 3u);
  ASSERT_NE(kTree.open("static"), nullptr);
  EXPECT_TRUE(kTree.open("static")->directory);
  // Compares pointers: both spellings must lead to the same entry, not to two that look alike.
  EXPECT_EQ(kTree.open("static/"), kTree.open("static"));
  EXPECT_EQ(kTree.open("static/missing.css"), nullptr);
  // A trailing slash asks for a directory, so a file's name with one added finds nothing.
  EXPECT_EQ(kTree.open("static/a.css/"), nullptr);
  // "stat" is the beginning of "static/" but no entry's name; a look-up that lands on the nearest
  // name must still compare the whole of it.
  EXPECT_EQ(kTree.open("stat"), nullptr);
}

TEST(AssetTree, ReadsWholeFilesOnly) {
  auto file = kTree.readFile("templates/c.html");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file.value(), "C");
  EXPECT_FALSE(kTree.readFile("templates/").ok());
  EXPECT_FALSE(kTree.readFile("templates/none.html").ok());
}

TEST(AssetTree, ListsOneDirectoryInNameOrder) {
  std::vector<std::string_view> names;
  for (const AssetEntry* e : kTree.list("static")) names.push_back(e->name);
  // The subdirectory is listed itself, but static/sub/c.css inside it is not. Names keep their
  // full path.
  EXPECT_EQ(names, (std::vector<std::string_view>{"static/a.css", "static/b.html", "static/sub/"}));
  EXPECT_TRUE(kTree.list("nowhere").empty());
}

TEST(AssetTree, GlobMatchesFilesDirectlyInsideTheDirectory) {
  EXPECT_EQ(kTree.glob("templates/*.html"),
            (std::vector<std::string_view>{"templates/a.html", "templates/c.html"}));
  // static/sub/c.css also ends in .css; it stays out because the star does not reach into a
  // subdirectory.
  EXPECT_EQ(kTree.glob("static/*.css"), (std::vector<std::string_view>{"static/a.css"}));
  EXPECT_EQ(kTree.glob("templates/?.htm"), (std::vector<std::string_view>{"templates/b.htm"}));
  EXPECT_TRUE(kTree.glob("templates/*.txt").empty());
  EXPECT_TRUE(kTree.glob("none/*.html").empty());
}

TEST(MatchName, Wildcards) {
  EXPECT_TRUE(matchName("*.html", "a.html"));
  EXPECT_TRUE(matchName("*.html", ".html"));
  EXPECT_FALSE(matchName("*.html", "a.html.bak"));
  // The first star takes "XX" and the second "YY"; the letters between them must turn up in order.
  EXPECT_TRUE(matchName("a*b*c", "aXXbYYc"));
  EXPECT_FALSE(matchName("a?c", "ac"));
  EXPECT_TRUE(matchName("*", ""));
}

TEST(BaseName, LastElement) {
  EXPECT_EQ(baseName("templates/default.html"), "default.html");
  // The trailing slash goes first, then all up to the last one left: "/static/error.css/" becomes
  // "/static/error.css", then "error.css".
  EXPECT_EQ(baseName("/static/error.css/"), "error.css");
  EXPECT_EQ(baseName("static/"), "static");
  EXPECT_EQ(baseName("x"), "x");
}

TEST(CompiledTrees, HoldTheSourceFilesByteForByte) {
  ASSERT_EQ(staticFiles.entries().size(), 2u);
  EXPECT_EQ(staticFiles.entries()[0].name, "static/");
  auto css = staticFiles.readFile("static/error.css");
  ASSERT_TRUE(css.ok());
  EXPECT_EQ(css.value(), readSource("static/error.css"));

  std::vector<std::string_view> names;
  for (const AssetEntry& e : templatesFS.entries()) names.push_back(e.name);
  EXPECT_EQ(names,
            (std::vector<std::string_view>{"templates/", "templates/default.html",
                                           "templates/error.html", "templates/maintenance.html"}));
  EXPECT_EQ(templatesFS.readFile("templates/error.html").value(),
            readSource("templates/error.html"));
  EXPECT_EQ(templatesFS.readFile("templates/maintenance.html").value(),
            readSource("templates/maintenance.html"));
  // The default page differs from its source only by the build's symbol.
  std::string source = readSource("templates/default.html");
  // 16 is the length of the marker "@DEFAULT_SYMBOL@". Were the marker gone from the source, find
  // would give npos and replace would throw, so the test cannot pass by skipping the substitution.
  source.replace(source.find("@DEFAULT_SYMBOL@"), 16, "\U0001F310");
  EXPECT_EQ(templatesFS.readFile("templates/default.html").value(), source);
}

TEST(CompiledTrees, SourcesAreUtf8TextWithLfAndSpaces) {
  for (const char* file : {"static/error.css", "templates/default.html", "templates/error.html",
                           "templates/maintenance.html"}) {
    SCOPED_TRACE(file);
    std::string text = readSource(file);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find('\t'), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
  }
}

TEST(StaticFiles, EachFileCarriesATagMadeFromItsBytes) {
  const AssetEntry* css = staticFiles.open("static/error.css");
  ASSERT_NE(css, nullptr);
  EXPECT_EQ(css->etag, expectedStylesheetTag());
  // Every file of both trees has one, and different bytes give a different tag.
  std::vector<std::pair<std::string_view, std::string_view>> seen;
  for (const AssetTree* tree : {&staticFiles, &templatesFS}) {
    for (const AssetEntry& e : tree->entries()) {
      SCOPED_TRACE(std::string(e.name));
      if (e.directory) {
        EXPECT_TRUE(e.etag.empty());
        continue;
      }
      // 32 hex digits and the two quotes around them. The length is asserted first because the
      // lines below cut the tag at fixed places.
      ASSERT_EQ(e.etag.size(), 34u);
      EXPECT_TRUE(e.etag.starts_with('"') && e.etag.ends_with('"'));
      EXPECT_EQ(e.etag.substr(1, 32).find_first_not_of("0123456789abcdef"), std::string::npos);
      // Holds both ways: equal contents must share a tag, and unequal ones must not. Each file is
      // compared with those seen before it, in either tree.
      for (const auto& [content, tag] : seen) EXPECT_EQ(content == e.content, tag == e.etag);
      seen.emplace_back(e.content, e.etag);
    }
  }
}
