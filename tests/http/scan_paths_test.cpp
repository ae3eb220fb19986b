// SPDX-License-Identifier: Apache-2.0
// The scans' two paths, sixteen bytes at a time and a byte at a time, side by side on the same
// inputs: a machine without SSE2 runs the second alone, and must learn the same of a request
// as one with it, the route table's hint that a path is clean included. On such a machine
// both are the second, and agree trivially; on x86-64 each is held to the other and to the
// byte table.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "byte_classes.hpp"
#include "field_scan.hpp"
#include "path.hpp"
#include "target_scan.hpp"

namespace {

struct Facts {
  size_t stop;
  bool percent, query, noSlashPair;
  bool operator==(const Facts&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Facts& f) {
  return o << "{stop " << f.stop << ", percent " << f.percent << ", query " << f.query
           << ", no slash pair " << f.noSlashPair << "}";
}

template <bool kBlocks>
Facts scanned(const std::string& line) {
  const TargetScan t = scanTargetWith<kBlocks>(line.data(), line.data() + line.size());
  return {static_cast<size_t>(t.stop - line.data()), t.percent, t.query, t.noSlashPair};
}

// The same facts, a byte at a time from the byte table and nothing else.
Facts byTable(const std::string& line) {
  Facts f{0, false, false, true};
  size_t i = 0;
  for (; i < line.size() && (byte_class::of(line[i]) & byte_class::kTarget); ++i) {
    f.percent = f.percent || line[i] == '%';
    f.query = f.query || line[i] == '?';
    if (i > 0 && line[i - 1] == '/' && (line[i] == '/' || line[i] == '.')) f.noSlashPair = false;
  }
  f.stop = i;
  return f;
}

void expectTargetPathsAgree(const std::string& line) {
  SCOPED_TRACE(testing::PrintToString(line));
  const Facts blocks = scanned<true>(line), bytes = scanned<false>(line);
  EXPECT_EQ(blocks, bytes);
  EXPECT_EQ(bytes, byTable(line));
  // A target the scan calls clean is one that cleaning leaves as it is.
  const std::string target = line.substr(0, bytes.stop);
  if (bytes.noSlashPair && !target.empty() && target[0] == '/' && !bytes.percent) {
    EXPECT_TRUE(isCleanPath(target.substr(0, target.find('?'))));
  }
}

template <bool kBlocks>
size_t nameStop(const std::string& s) {
  return static_cast<size_t>(field_scan::nameEnd<kBlocks>(s.data(), s.data() + s.size()) -
                             s.data());
}

template <bool kBlocks>
size_t valueStop(const std::string& s) {
  return static_cast<size_t>(field_scan::valueEnd<kBlocks>(s.data(), s.data() + s.size()) -
                             s.data());
}

void expectFieldPathsAgree(const std::string& s) {
  SCOPED_TRACE(testing::PrintToString(s));
  EXPECT_EQ(nameStop<true>(s), nameStop<false>(s));
  EXPECT_EQ(valueStop<true>(s), valueStop<false>(s));
}

// What follows a target in a request line, cut at each length, so that the input ends
// before, at and after the blocks' edges.
const std::string kAfter = " HTTP/1.1\r\nHost: h\r\n\r\n";

}  // namespace

TEST(ScanPaths, TargetsOfTheTableGiveTheSameFactsOnBothPaths) {
  const std::string targets[] = {
      "/",
      "/maintenance",
      "/error/404",
      "/static/error.css",
      "/static/./error.css",
      "/a/b/../c",
      "//",
      "/static/.",
      "/aaaaaaaaaaaaaa/.css",
      "/aaaaaaaaaaaaaaa/.css",
      "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa//x",
      "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaa//x",
      "/.well-known/x",
      "/a?b=/./c",
      "/a%2e%2e/b",
      "/caf\xc3\xa9/x",
      "http://h/a/b",
      "*",
      "/a\x7f",
      "/a\tb",
  };
  for (const std::string& target : targets) {
    for (size_t cut = 0; cut <= kAfter.size(); ++cut)
      expectTargetPathsAgree(target + kAfter.substr(0, cut));
  }
}

TEST(ScanPaths, RandomTargetsGiveTheSameFactsOnBothPaths) {
  // Mostly the bytes that carry a fact, so that pairs, escapes and queries fall at every place
  // of the blocks; now and then any byte at all.
  const std::string common = "/./.?%aZ0-_~";
  std::mt19937 random(29);
  for (int n = 0; n < 20000; ++n) {
    std::string line = "/";
    const size_t length = random() % 48;
    for (size_t i = 0; i < length; ++i)
      line +=
          random() % 16 == 0 ? static_cast<char>(random() % 256) : common[random() % common.size()];
    expectTargetPathsAgree(line + kAfter.substr(0, random() % (kAfter.size() + 1)));
  }
}

TEST(ScanPaths, RandomNamesAndValuesStopAtTheSameByteOnBothPaths) {
  const std::string common = "X-Forwarded-For: a\t\r\n:;";
  std::mt19937 random(9);
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    const size_t length = random() % 48;
    for (size_t i = 0; i < length; ++i)
      s += random() % 8 == 0 ? static_cast<char>(random() % 256) : common[random() % common.size()];
    expectFieldPathsAgree(s);
  }
}
