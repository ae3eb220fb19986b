// SPDX-License-Identifier: Apache-2.0
#include "target_scan.hpp"

#include <gtest/gtest.h>

#include <string>

#include "byte_classes.hpp"
#include "path.hpp"

namespace {

// What the scan must find, worked out a byte at a time from the byte table.
struct Expected {
  size_t stop;
  bool percent, query, slashPair;
};

Expected byTable(const std::string& line) {
  Expected e{0, false, false, false};
  size_t i = 0;
  for (; i < line.size() && (byte_class::of(line[i]) & byte_class::kTarget); ++i) {
    e.percent = e.percent || line[i] == '%';
    e.query = e.query || line[i] == '?';
    if (i > 0 && line[i - 1] == '/' && (line[i] == '/' || line[i] == '.')) e.slashPair = true;
  }
  e.stop = i;
  return e;
}

void expectAgrees(const std::string& line) {
  SCOPED_TRACE(testing::PrintToString(line));
  const Expected e = byTable(line);
  const TargetScan got = scanTarget(line.data(), line.data() + line.size());
  ASSERT_EQ(static_cast<size_t>(got.stop - line.data()), e.stop);
  EXPECT_EQ(got.percent, e.percent);
  EXPECT_EQ(got.query, e.query);
  // "No slash pair" may be withheld (the scan could not tell), never claimed wrongly.
  if (got.noSlashPair) {
    EXPECT_FALSE(e.slashPair);
    const std::string target = line.substr(0, e.stop);
    if (!target.empty() && target[0] == '/' && !e.percent) {
      EXPECT_TRUE(isCleanPath(target.substr(0, target.find('?'))));
    }
  }
}

// Every byte value at every place of targets that end before, at and after the sixteen-byte
// blocks' edges, followed by the rest of a request line as the parser meets it.
TEST(TargetScan, AgreesWithTheByteTableForEveryByteAtEveryPlace) {
  for (size_t length : {1u, 2u, 5u, 15u, 16u, 17u, 31u, 32u, 33u, 40u}) {
    std::string target = "/";
    while (target.size() < length) target += static_cast<char>('a' + target.size() % 26);
    for (size_t at = 0; at <= length; ++at) {
      for (int c = 0; c < 256; ++c) {
        std::string line = target;
        line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(c));
        // What follows the target holds every mark, which must not be taken for its own.
        expectAgrees(line + " //./%? HTTP/1.1\r\n\r\n");
        expectAgrees(line);  // cut short: the input ends inside the target
      }
    }
  }
}

TEST(TargetScan, FindsSlashPairsAcrossBlocksAndMarks) {
  struct Case {
    std::string_view name;
    std::string target;
  };
  const Case cases[] = {
      {"plain", "/static/error.css"},
      {"dot segment", "/static/./error.css"},
      {"dot-dot segment", "/a/b/../c"},
      {"doubled slash", "//"},
      {"trailing dot", "/static/."},
      {"pair across the first block's edge", "/aaaaaaaaaaaaaa/.css"},
      {"pair across the second block's edge", "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa//x"},
      {"dot file", "/.well-known/x"},
      {"query with a pair", "/a?b=/./c"},
      {"escapes", "/error/%34%30%34"},
      {"obs-text", "/caf\xc3\xa9/menu"},
      {"root", "/"},
      {"asterisk", "*"},
      {"absolute form", "http://example.com/a/../b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectAgrees(c.target + " HTTP/1.1\r\n\r\n");
  }
}

}  // namespace
