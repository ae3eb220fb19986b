// SPDX-License-Identifier: Apache-2.0
#include "path.hpp"

#include <gtest/gtest.h>

TEST(CleanPath, ResolvesSegmentsAndKeepsTrailingSlash) {
  // A final slash survives, but a final dot segment leaves none behind: "/a/." gives "/a" and
  // "/a/./" gives "/a/". Going up stops at the root, and "..." or "..b" are ordinary names.
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/maintenance", "/maintenance"},
      {"//maintenance", "/maintenance"},
      {"/a/../maintenance", "/maintenance"},
      {"/a/./b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"/a//b//", "/a/b/"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/static/error.css/", "/static/error.css/"},
      {"a/b", "/a/b"},
      {"/...", "/..."},
      {"/a/..b", "/a/..b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    std::string cleaned = cleanPath(c.in);
    EXPECT_EQ(cleaned, c.out);
    EXPECT_EQ(cleanPath(cleaned), cleaned) << "a cleaned path cleans to itself";
    EXPECT_TRUE(isCleanPath(cleaned));
    // The check must be true exactly when cleaning would change nothing, so "a/b", which gains a
    // leading slash, is not clean.
    EXPECT_EQ(isCleanPath(c.in), c.in == c.out);
  }
}

// Paths of eight bytes and more are looked at a word at a time: what cleaning would change
// can stand anywhere in a word, across two, or in the last one, which overlaps the one before.
TEST(CleanPath, LongPathsAreJudgedWhereverTheirSlashesFall) {
  // In "/abcdef//" the two slashes are bytes 7 and 8, on either side of the first word's end; in
  // "/abcdefg//" they are bytes 8 and 9, both beyond it.
  struct Case {
    std::string_view in;
    bool clean;
  } cases[] = {
      {"/static/error.css", true},
      {"/error/404", true},
      {"/abcdefg", true},
      {"/abcdef/", true},
      {"/abcdef//", false},
      {"/abcdefg//", false},
      {"/abcdefgh//x", false},
      {"/abcdefghijklmn//", false},
      {"/abcdefghijklm//x", false},
      {"/abcdef/.", false},
      {"/abcdefg/..", false},
      {"/abcdefghijklm/./x", false},
      {"/abcdefghijkl/../x", false},
      {"/abcdefg/.hidden", true},
      {"/abcdefg/..x/y.z", true},
      {"/abcdefghijklmnop/...", true},
      {"//abcdefghijklmnop", false},
      {"/a.b.c.d.e.f.g.h/", true},
      {"/abc\xff\x80/def/ghij", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(isCleanPath(c.in), c.clean);
    EXPECT_EQ(cleanPath(c.in) == c.in, c.clean);
  }
}

TEST(PercentDecode, DecodesAndRefusesMalformedEscapes) {
  struct Case {
    std::string_view in;
    // Nothing when the escape is refused. A plus sign stays a plus sign, and decoded line breaks
    // are let through, so a decoded path is not fit for a header as it is.
    std::optional<std::string_view> out;
  } cases[] = {
      {"/error/%34%30%34", "/error/404"},
      {"/a%2Fb", "/a/b"},
      {"/%e2%80%94", "/\xE2\x80\x94"},
      {"/%0d%0a", "/\r\n"},
      {"/plain+text", "/plain+text"},
      {"/%", std::nullopt},
      {"/%4", std::nullopt},
      {"/%zz", std::nullopt},
      {"/%g0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    std::string out;
    bool ok = percentDecode(c.in, out);
    EXPECT_EQ(ok, c.out.has_value());
    if (c.out) {
      EXPECT_EQ(out, *c.out);
    }
  }
}

TEST(EscapedPath, NeverLetsControlBytesOrSpacesThrough) {
  std::string out;
  // Slash, colon and at sign stay as they are. The question mark, hash and percent sign are
  // escaped, since left bare they would begin a query, a fragment or an escape.
  appendEscapedPath(out, "/a b/\r\n/\xE2\x80\x94/?#%/x:y@z");
  EXPECT_EQ(out, "/a%20b/%0D%0A/%E2%80%94/%3F%23%25/x:y@z");
  std::string decoded;
  ASSERT_TRUE(percentDecode(out, decoded));
  EXPECT_EQ(decoded, "/a b/\r\n/\xE2\x80\x94/?#%/x:y@z") << "escaping then decoding is lossless";
}
