// SPDX-License-Identifier: Apache-2.0
#include "field_scan.hpp"

#include <gtest/gtest.h>

#include <string>

#include "byte_classes.hpp"

namespace {

// Where each scan must stop, worked out a byte at a time from the byte table.
size_t nameEndByTable(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (byte_class::of(s[i]) & byte_class::kToken)) ++i;
  return i;
}

size_t valueEndByTable(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && !(byte_class::of(s[i]) & byte_class::kValueStop)) ++i;
  return i;
}

size_t nameEnd(const std::string& s) {
  return static_cast<size_t>(field_scan::nameEnd(s.data(), s.data() + s.size()) - s.data());
}

size_t valueEnd(const std::string& s) {
  return static_cast<size_t>(field_scan::valueEnd(s.data(), s.data() + s.size()) - s.data());
}

// Text of `length` bytes that neither scan stops in, but for the byte `c` put at `at`.
std::string withByteAt(size_t length, size_t at, int c) {
  std::string s;
  while (s.size() < length) s += "X-Forwarded-For9"[s.size() % 16];
  s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(c));
  return s;
}

const size_t kLengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47};

}  // namespace

// Every byte value at every place of names and values that end before, at and after the
// sixteen- and eight-byte blocks' edges, followed by what follows each in a header line, and
// cut short there.
TEST(FieldScan, AgreesWithTheByteTableForEveryByteAtEveryPlace) {
  struct Scan {
    const char* name;
    size_t (*scan)(const std::string&);
    size_t (*byTable)(const std::string&);
    std::string after;  // what follows the scanned part in a header line
  } scans[] = {
      {"name", nameEnd, nameEndByTable, ": value\r\n\r\n"},
      {"value", valueEnd, valueEndByTable, "\r\nHost: h\r\n\r\n"},
  };
  for (const Scan& scan : scans) {
    SCOPED_TRACE(scan.name);
    for (size_t length : kLengths)
      for (size_t at = 0; at <= length; ++at)
        for (int c = 0; c < 256; ++c) {
          const std::string part = withByteAt(length, at, c);
          for (const std::string& s : {part + scan.after, part}) {
            SCOPED_TRACE(testing::PrintToString(s));
            ASSERT_EQ(scan.scan(s), scan.byTable(s));
          }
        }
  }
}

// Names and values with more than one byte a block must judge: the first stop counts, whatever
// follows it in the same block or the next.
TEST(FieldScan, StopsAtTheFirstOfSeveral) {
  struct Case {
    std::string text;
    size_t name, value;
  };
  const Case cases[] = {
      {"User-Agent: curl/8.0\r\n", 10, 20},
      {"X_Custom~Name: a\tb\r\n", 13, 18},
      {"Accept\t: */*\r\n", 6, 12},
      {"abcdefghijklmno(: \t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\x7f", 15, 33},
      {"abcdefghijklmnopqrstuvwxyz0123456789-ABCDEFGHIJ@x\x01\r\n", 47, 49},
      {std::string("0123456789abcdef\0\n", 18), 16, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(nameEnd(c.text), c.name);
    EXPECT_EQ(valueEnd(c.text), c.value);
  }
}
