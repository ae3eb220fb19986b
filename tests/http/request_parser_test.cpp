// SPDX-License-Identifier: Apache-2.0
// The request parser on its own: what it reads from a header and how it refuses one, each case
// also compared with its oracle, Beast's parser as the server used it before (the same
// outcome, words, head and fields), and so is every prefix of every smuggling shape.
#include "request_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "beast_header.hpp"
#include "smuggling_cases.hpp"

using namespace std::string_literals;

namespace {

struct Case {
  std::string_view name;
  std::string input;
  Parsed parsed;
  std::string_view detail = "";
  bool whole = true;  // the blank line is in the input (its size is then the header's)
};

std::vector<Case> cases() {
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n";
  const std::string post = "POST / HTTP/1.1\r\nHost: h\r\n";
  return {
      {"a plain GET", get + "\r\n", Parsed::Done},
      {"a GET followed by the next request", get + "\r\nGET / HTTP/1.1\r\n", Parsed::Done},
      {"a body by Content-Length", post + "Content-Length: 5\r\n\r\nhello", Parsed::NeedBody},
      {"a chunked body", post + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", Parsed::NeedBody},
      {"HTTP/1.7 read as HTTP/1.1", "GET / HTTP/1.7\r\nHost: h\r\n\r\n", Parsed::Done},
      {"HTTP/2.0 with good fields", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", Parsed::BadVersion},
      {"HTTP/2.0 with a bad field", "GET / HTTP/2.0\r\nBad Name: v\r\n\r\n", Parsed::Malformed,
       "bad field"},
      {"half a header", "GET / HTTP/1.1\r\nHost: h", Parsed::NeedMore, "", false},
      {"a header up to its last CR", get + "\r", Parsed::NeedMore, "", false},
      {"a request line cut short", "GET /inde", Parsed::NeedMore, "", false},
      {"a control byte in the method", "G\x01T / HTTP/1.1\r\n\r\n", Parsed::Malformed,
       "bad method"},
      {"an empty target", "GET  HTTP/1.1\r\n\r\n", Parsed::Malformed, "bad target"},
      {"a DEL in the target", "GET /\x7f HTTP/1.1\r\n\r\n", Parsed::Malformed, "bad target"},
      {"a lower-case version", "GET / http/1.1\r\n\r\n", Parsed::Malformed, "bad version"},
      {"a space ending the request line", "GET / HTTP/1.1 \r\n\r\n", Parsed::Malformed,
       "bad version"},
      {"a version cut short by the header's end", "GET / HTT\r\n\r\n", Parsed::Malformed,
       "bad version"},
      {"a version of one letter", "GET / H\r\n\r\n", Parsed::Malformed, "bad version"},
      {"a space before the colon", get + "X : v\r\n\r\n", Parsed::Malformed, "bad field"},
      {"a field with no name", get + ": v\r\n\r\n", Parsed::Malformed, "bad field"},
      {"a NUL in a value", get + "X: a\0b\r\n\r\n"s, Parsed::Malformed, "bad value"},
      {"a Connection option of two words, passed over", get + "Connection: a b\r\n\r\n",
       Parsed::Done},
      {"a Connection option that is not a token, passed over",
       get + "Connection: keep-al(ive\r\n\r\n", Parsed::Done},
      {"a Connection option with a tab inside, passed over", get + "Connection: a\tb\r\n\r\n",
       Parsed::Done},
      {"Content-Length with an empty element", post + "Content-Length: 5,,5\r\n\r\n",
       Parsed::Malformed, "bad Content-Length"},
      {"Content-Length beyond 64 bits", post + "Content-Length: 18446744073709551616\r\n\r\n",
       Parsed::Malformed, "bad Content-Length"},
      {"Transfer-Encoding after Content-Length",
       post + "Content-Length: 1\r\nTransfer-Encoding: gzip\r\n\r\n", Parsed::Malformed,
       "bad Transfer-Encoding"},
      {"Content-Length after a final chunked",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n", Parsed::Malformed,
       "bad Content-Length"},
      // The line breaks decide before anything else, and before the header's end.
      {"a fold, decided before the end", get + "X: a\r\n b", Parsed::Malformed,
       "obsolete line folding", false},
      {"a bare LF", get + "X: a\nY: b", Parsed::Malformed, "bare CR or LF", false},
      {"a bare CR after a bad field", get + "X : a\rb\r\n\r\n", Parsed::Malformed, "bare CR or LF",
       false},
      {"a fold after a bare CR", get + "X: a\rb\r\n c\r\n\r\n", Parsed::Malformed,
       "obsolete line folding", false},
      {"a bare CR beyond the header's end is not the header's", get + "\r\nX\rY", Parsed::Done},
      // A line is told by its first byte: the blank line, a fold, a name the parser reads.
      {"a request line alone, its fields to come", "GET / HTTP/1.1\r\n", Parsed::NeedMore, "",
       false},
      {"a fold right after the request line", "GET / HTTP/1.1\r\n\tHost: h\r\n\r\n",
       Parsed::Malformed, "obsolete line folding", false},
      {"a name that begins with the byte HTAB is with its case bit", get + ")X: v\r\n\r\n",
       Parsed::Malformed, "bad field"},
      {"a value between runs of SP and HTAB", get + "X:\t \tv w \t\r\n\r\n", Parsed::Done},
      {"a value of SP and HTAB alone", get + "X: \t \r\nY:\r\n\r\n", Parsed::Done},
      {"a value cut short after its colon", get + "X:", Parsed::NeedMore, "", false},
  };
}

}  // namespace

TEST(RequestParser, EachCaseAsStatedAndAsTheOracleReadsIt) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(std::string(c.name));
    std::string input = c.input;
    std::vector<HeaderField> fields;
    RequestParser parser(fields, 1 << 20, 1 << 16);
    const ParseSaid o = saidOf(parser.parseHeader(input.data(), input.size()));
    EXPECT_EQ(static_cast<int>(o.parsed), static_cast<int>(c.parsed));
    EXPECT_EQ(o.detail, c.detail);
    if (c.whole) {
      EXPECT_EQ(o.used, c.input.find("\r\n\r\n") + 4);
    } else {
      EXPECT_EQ(o.used, 0u);
    }
    EXPECT_EQ(differenceFromOracle(c.input), "");
  }
}

TEST(RequestParser, ReadsTheHeadAndFieldsInOnePass) {
  std::string input =
      "GET /a%20b?q HTTP/1.5\r\nHost: \t example.test:80 \r\nConnection: x, Close\r\n"
      "X-Empty:\r\nExpect: 100-Continue\r\n\r\n";
  std::vector<HeaderField> fields;
  RequestParser parser(fields, 1 << 20, 1 << 16);
  const ParseSaid o = saidOf(parser.parseHeader(input.data(), input.size()));
  ASSERT_EQ(o.parsed, Parsed::Done);
  const RequestHead& h = parser.head();
  EXPECT_EQ(h.method, "GET");
  EXPECT_EQ(h.target, "/a%20b?q");
  EXPECT_TRUE(h.targetHasPercent);
  EXPECT_EQ(h.version, 11);
  EXPECT_TRUE(input.starts_with("GET /a%20b?q HTTP/1.1\r\n")) << "the version is rewritten";
  EXPECT_EQ(h.host, "example.test:80");
  EXPECT_EQ(h.hostCount, 1);
  EXPECT_FALSE(h.keepAlive) << "Connection: close, in any case";
  EXPECT_TRUE(h.expectContinue);
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[1].name, "Connection");
  EXPECT_EQ(fields[1].value, "x, Close");
  EXPECT_EQ(fields[2].name, "X-Empty");
  EXPECT_EQ(fields[2].value, "");
  EXPECT_EQ(differenceFromOracle(input), "");
}

TEST(RequestParser, EveryPrefixOfEverySmugglingShapeAsTheOracleReadsIt) {
  for (const SmugglingCase& c : smugglingCases()) {
    SCOPED_TRACE(std::string(c.name));
    std::string_view request = c.request;
    // The session drops empty lines before a request line; the parser never sees them.
    request.remove_prefix(std::min(request.find_first_not_of("\r\n"), request.size()));
    for (size_t n = 1; n <= request.size(); ++n) {
      std::string difference = differenceFromOracle(request.substr(0, n));
      EXPECT_EQ(difference, "") << "the first " << n << " bytes";
      if (!difference.empty()) break;
    }
  }
}

// The fields a proxy asks with are known by their whole names, whatever their case, and the
// fields that share their first bytes (X-Forwarded-*, X-Codes) are not taken for them.
TEST(RequestParser, KnowsTheProxysFieldsByTheirWholeNames) {
  struct Case {
    std::string_view name, fields;
    std::string_view code, format;
    int codeCount, formatCount;
    bool forApplication;
  } cases[] = {
      {"none", "X-Forwarded-For: 10.0.0.1\r\nX-Forwarded-Proto: http\r\nX-Real-IP: 1\r\n", "", "",
       0, 0, false},
      // Told apart by their sixth byte: names that share it with the proxy's fields.
      {"sixth bytes shared",
       "X-Scheme: https\r\nX-Name: 1\r\nX-Forwarded-Format: a\r\nX-Origin: 1\r\n", "", "", 0, 0,
       false},
      {"near misses", "X-Codes: 1\r\nX-Formats: a\r\nX-Service-Portal: 1\r\nX-C: 1\r\nX-: 1\r\n",
       "", "", 0, 0, false},
      {"X-Code and X-Format", "x-code: 503\r\nX-FORMAT: application/json\r\n", "503",
       "application/json", 1, 1, false},
      {"X-Original-URI", "X-Original-URI: /a\r\n", "", "", 0, 0, true},
      {"X-Namespace", "X-Namespace: ns\r\n", "", "", 0, 0, true},
      {"X-Ingress-Name", "X-Ingress-Name: i\r\n", "", "", 0, 0, true},
      {"X-Service-Name", "X-Service-Name: s\r\n", "", "", 0, 0, true},
      {"X-Service-Port", "X-Service-Port: 80\r\n", "", "", 0, 0, true},
      {"repeated", "X-Code: 404\r\nX-Format: a/b\r\nX-Code: 500\r\nX-Format: c/d\r\n", "500", "a/b",
       2, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::string input = "GET / HTTP/1.1\r\nHost: h\r\n" + std::string(c.fields) + "\r\n";
    std::vector<HeaderField> fields;
    RequestParser parser(fields, 1 << 20, 1 << 16);
    ASSERT_EQ(saidOf(parser.parseHeader(input.data(), input.size())).parsed, Parsed::Done);
    const ProxyAsk& p = parser.head().proxy;
    EXPECT_EQ(p.code, c.code);
    EXPECT_EQ(p.format, c.format);
    EXPECT_EQ(p.codeCount, c.codeCount);
    EXPECT_EQ(p.formatCount, c.formatCount);
    EXPECT_EQ(p.forApplication, c.forApplication);
  }
}
