// SPDX-License-Identifier: Apache-2.0
#include "response.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "client.hpp"

namespace {

std::string_view date() {
  static HttpDate clock;
  return clock.current();
}

RawResponse serialized(const ResponseBuffer& r, int version = 11, bool close = false,
                       bool head = false) {
  std::string out;
  r.serializeTo(out, version, close, date());
  auto parsed = parseResponses(out, {head});
  EXPECT_FALSE(parsed.empty());
  return parsed.empty() ? RawResponse{} : parsed.back();
}

}  // namespace

TEST(ResponseBuffer, StatusDateLengthAndDerivedType) {
  ResponseBuffer r;
  r.reset(false);
  r.writeHeader(404);
  ASSERT_TRUE(r.write("<!DOCTYPE html>\n<p>x"));
  RawResponse got = serialized(r);
  EXPECT_EQ(got.statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(got.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(got.header("Content-Length"), "20");
  EXPECT_EQ(got.body, "<!DOCTYPE html>\n<p>x");
  ASSERT_TRUE(got.header("Date"));
  EXPECT_TRUE(std::regex_match(
      *got.header("Date"),
      std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)")));
  EXPECT_FALSE(got.header("Server"));
  EXPECT_FALSE(got.header("Connection"));
}

TEST(ResponseBuffer, ReasonPhrasesStandardAndGeneric) {
  struct Case {
    int status;
    std::string_view line;
  } cases[] = {{200, "HTTP/1.1 200 OK"},
               {418, "HTTP/1.1 418 I'm a teapot"},
               {299, "HTTP/1.1 299 Success"},
               {600, "HTTP/1.1 600 Unknown Status"},
               {999, "HTTP/1.1 999 Unknown Status"},
               {503, "HTTP/1.1 503 Service Unavailable"}};
  for (const Case& c : cases) {
    ResponseBuffer r;
    r.reset(false);
    r.writeHeader(c.status);
    EXPECT_EQ(serialized(r).statusLine, c.line);
  }
}

TEST(ResponseBuffer, RefusesStatusesOutsideTheRange) {
  for (int bad : {-1, 0, 7, 50, 99, 101, 1000}) {
    SCOPED_TRACE(bad);
    ResponseBuffer r;
    r.reset(false);
    EXPECT_THROW(r.writeHeader(bad), InvalidStatus);
  }
}

TEST(ResponseBuffer, NoBodyFor204And205And304) {
  // RFC 9110 §15.3.5, §15.3.6, §15.4.5: none of them carries content; a 205 says so with a
  // zero length (a 204 must not send Content-Length at all, §8.6).
  struct Case {
    int status;
    std::optional<std::string> length;
  } cases[] = {{204, std::nullopt}, {205, "0"}, {304, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    for (bool head : {false, true}) {
      ResponseBuffer r;
      r.reset(head);
      r.writeHeader(c.status);
      ASSERT_FALSE(r.write("<!DOCTYPE html>"));
      EXPECT_NE(r.refusal().message.find("allows no body"), std::string::npos);
      EXPECT_TRUE(r.write("")) << "writing nothing is no error";
      std::string out;
      r.serializeTo(out, 11, false, date());
      EXPECT_TRUE(out.ends_with("\r\n\r\n"));
      EXPECT_EQ(out.find("DOCTYPE"), std::string::npos);
      EXPECT_EQ(out.find("Content-Type"), std::string::npos);
      EXPECT_EQ(serialized(r, 11, false, head).header("Content-Length"), c.length);
    }
  }
}

TEST(ResponseBuffer, HeadKeepsHeadersAndDropsBody) {
  ResponseBuffer get, head;
  get.reset(false);
  head.reset(true);
  for (ResponseBuffer* r : {&get, &head}) {
    r->writeHeader(200);
    ASSERT_TRUE(r->write("hello"));
  }
  std::string getOut, headOut;
  get.serializeTo(getOut, 11, false, date());
  head.serializeTo(headOut, 11, false, date());
  EXPECT_EQ(headOut, getOut.substr(0, getOut.size() - 5));
}

TEST(ResponseBuffer, AnInformationalStatusSendsNothingAheadAndTheAnswerIs200) {
  for (int status : {100, 102, 103, 199}) {
    for (bool head : {false, true}) {
      for (int version : {10, 11}) {
        SCOPED_TRACE(std::to_string(status) + (head ? " HEAD" : " GET") + " version " +
                     std::to_string(version));
        ResponseBuffer informational, plain;
        informational.reset(head);
        plain.reset(head);
        informational.writeHeader(status);
        plain.writeHeader(200);
        for (ResponseBuffer* r : {&informational, &plain}) ASSERT_TRUE(r->write("x"));
        EXPECT_EQ(informational.status(), 200);
        std::string got, expected;
        informational.serializeTo(got, version, false, date());
        plain.serializeTo(expected, version, false, date());
        EXPECT_EQ(got, expected);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n"));
      }
    }
  }
}

TEST(ResponseBuffer, ConnectionHeaderFollowsTheDecision) {
  ResponseBuffer r;
  r.reset(false);
  r.writeHeader(200);
  EXPECT_EQ(serialized(r, 11, true).header("Connection"), "close");
  EXPECT_FALSE(serialized(r, 11, false).header("Connection"));
  EXPECT_EQ(serialized(r, 10, false).header("Connection"), "keep-alive");
  EXPECT_FALSE(serialized(r, 10, true).header("Connection"));
}

TEST(ResponseBuffer, HeaderValuesCannotSplitTheHeader) {
  ResponseBuffer r;
  r.reset(false);
  r.addHeader("Location", "/a\r\nSet-Cookie: x=1");
  r.writeHeader(301);
  RawResponse got = serialized(r);
  EXPECT_FALSE(got.header("Set-Cookie"));
  EXPECT_EQ(got.header("Location"), "/a  Set-Cookie: x=1");
}

TEST(ResponseBuffer, KeptViewsAndCopiesMakeOneBodyInOrder) {
  // The copied bytes come from a buffer the handler reuses at once, as a template's number
  // or escaped value does: only the kept views may be taken without a copy.
  std::string doctype = "<!DOC";
  std::string scratch;
  ResponseBuffer r;
  r.reset(false);
  r.writeHeader(200);
  ASSERT_TRUE(r.writeLasting(doctype));
  scratch = "TYPE html>";
  ASSERT_TRUE(r.write(scratch));
  scratch = "<p>";
  ASSERT_TRUE(r.write(scratch));
  scratch.assign(600, 'x');  // the sniffed bytes must not depend on where a piece ends
  ASSERT_TRUE(r.write(scratch));
  ASSERT_TRUE(r.writeLasting(""));
  ASSERT_TRUE(r.writeLasting("</p>"));
  scratch = "overwritten before the answer is serialized";
  std::string expected = "<!DOCTYPE html><p>" + std::string(600, 'x') + "</p>";
  RawResponse got = serialized(r);
  EXPECT_EQ(got.body, expected);
  EXPECT_EQ(got.header("Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(got.header("Content-Type"), "text/html; charset=utf-8") << "sniffed across pieces";

  ResponseBuffer refused;
  refused.reset(false);
  refused.writeHeader(304);
  EXPECT_FALSE(refused.writeLasting("<!DOCTYPE html>"));
  EXPECT_TRUE(refused.writeLasting(""));
}

TEST(ResponseBuffer, AValueWithTheRunAfterItIsWhatTheTwoWritesMake) {
  // The value comes from a buffer reused at once; values of every length a short copy treats
  // apart, and runs on either side of the length that is copied rather than kept.
  struct Case {
    std::string_view name;
    int status;
    std::string_view before;  // copied first, if anything
  } cases[] = {
      {"first in the body", 200, ""},
      {"after copied bytes", 200, "<p>"},
      {"the status allows no body", 304, ""},
  };
  for (const Case& c : cases) {
    for (size_t valueSize : {0, 1, 3, 4, 7, 8, 13, 16, 17, 40}) {
      for (size_t runSize : {0, 5, 256, 257, 1000}) {
        SCOPED_TRACE(testing::Message()
                     << c.name << ", value " << valueSize << ", run " << runSize);
        std::string value(valueSize, 'v');
        const std::string run(runSize, 'r');
        ResponseBuffer apart, together;
        bool apartTaken = true;
        for (ResponseBuffer* r : {&apart, &together}) {
          r->reset(false);
          r->writeHeader(c.status);
          if (!c.before.empty()) {
            ASSERT_TRUE(r->write(c.before));
          }
        }
        for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i % 26);
        apartTaken = apart.write(value);
        if (apartTaken && !run.empty()) apartTaken = apart.writeLasting(run);
        bool taken = together.write(value, run);
        value.assign(valueSize, 'X');
        ASSERT_EQ(taken, apartTaken);
        if (!apartTaken) {
          EXPECT_EQ(together.refusal().message, apart.refusal().message);
        }
        std::string apartOut, togetherOut;
        apart.serializeTo(apartOut, 11, false, date());
        together.serializeTo(togetherOut, 11, false, date());
        EXPECT_EQ(togetherOut, apartOut);
      }
    }
  }
}

TEST(ResponseBuffer, AnOpeningsTypeStandsOnlyForTheBodyItOpens) {
  // The type said here is deliberately not what the bytes sniff to, so that which one the
  // answer carries shows which was used.
  constexpr std::string_view said = "application/octet-stream";
  struct Case {
    std::string_view name;
    std::string_view before;  // written first, if anything
    int status;
    bool handlerType;  // the handler sets Content-Type itself
    std::optional<std::string_view> type;
  } cases[] = {
      {"it opens the body", "", 200, false, said},
      {"something came before it", "x", 200, false, "text/plain; charset=utf-8"},
      {"the handler named the type", "", 200, true, "text/css"},
      {"the status allows no body", "", 204, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    ResponseBuffer r;
    r.reset(false);
    if (c.handlerType) r.addHeader("Content-Type", "text/css");
    r.writeHeader(c.status);
    if (!c.before.empty()) {
      ASSERT_TRUE(r.write(c.before));
    }
    bool taken = r.writeLasting("plain text", said);
    EXPECT_EQ(!taken, c.status == 204);
    RawResponse got = serialized(r);
    EXPECT_EQ(got.header("Content-Type"), c.type);
    EXPECT_EQ(got.body, c.status == 204 ? "" : std::string(c.before) + "plain text");
  }
  // A buffer reused for the next answer forgets the type the last one was told.
  ResponseBuffer r;
  r.reset(false);
  ASSERT_TRUE(r.writeLasting("plain text", said));
  r.reset(false);
  ASSERT_TRUE(r.writeLasting("plain text"));
  EXPECT_EQ(serialized(r).header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(ResponseBuffer, LinesMadeOnceGoWhereTheirFieldsWouldHaveGone) {
  struct Field {
    std::string_view name, value;
  };
  struct Case {
    std::string_view name;
    std::vector<Field> before, lines, after;
  } cases[] = {
      {"a file's fields",
       {},
       {{"Accept-Ranges", "bytes"}, {"ETag", "\"t\""}, {"Content-Type", "text/css"}},
       {}},
      {"between fields", {{"X-A", "1"}}, {{"X-B", "2"}}, {{"X-C", "3"}}},
      {"values cleaned when made",
       {},
       {{"Location", "/a\r\nSet-Cookie: x=1"}, {"X-Nul", std::string_view("a\0b", 3)}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::string lines;
    bool namesType = false;
    for (const Field& f : c.lines) {
      appendHeaderLine(lines, f.name, f.value);
      namesType = namesType || f.name == "Content-Type";
    }
    ResponseBuffer made, fieldByField;
    made.reset(false);
    fieldByField.reset(false);
    for (const Field& f : c.before) {
      made.addHeader(f.name, f.value);
      fieldByField.addHeader(f.name, f.value);
    }
    made.addHeaderLines(lines, namesType);
    for (const Field& f : c.lines) fieldByField.addHeader(f.name, f.value);
    for (const Field& f : c.after) {
      made.addHeader(f.name, f.value);
      fieldByField.addHeader(f.name, f.value);
    }
    for (ResponseBuffer* r : {&made, &fieldByField}) {
      r->writeHeader(200);
      ASSERT_TRUE(r->write("<!DOCTYPE html>"));
    }
    // Lines given after the status are ignored, as fields are.
    made.addHeaderLines("X-Late: 1\r\n", false);
    std::string a, b;
    made.serializeTo(a, 11, false, date());
    fieldByField.serializeTo(b, 11, false, date());
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.find("\nSet-Cookie"), std::string::npos);
    EXPECT_EQ(a.find("X-Late"), std::string::npos);
  }
}

TEST(ResponseBuffer, EachAnswerStartsWithItsOwnStatusTypeAndDate) {
  // One buffer serves a loop's answers one after another: nothing of one answer's start
  // may stay behind in the next.
  struct Case {
    int status;
    std::string_view body;
    std::string_view date;
    std::optional<std::string> type, length;
  } cases[] = {
      {200, "<!DOCTYPE html>", "Sun, 20 Dec 2026 10:00:00 GMT", "text/html; charset=utf-8", "15"},
      {200, "<!DOCTYPE html>", "Sun, 20 Dec 2026 10:00:00 GMT", "text/html; charset=utf-8", "15"},
      {200, "plain", "Sun, 20 Dec 2026 10:00:00 GMT", "text/plain; charset=utf-8", "5"},
      {404, "plain", "Sun, 20 Dec 2026 10:00:00 GMT", "text/plain; charset=utf-8", "5"},
      {404, "plain", "Sun, 20 Dec 2026 10:00:01 GMT", "text/plain; charset=utf-8", "5"},
      {204, "", "Sun, 20 Dec 2026 10:00:01 GMT", std::nullopt, std::nullopt},
      {205, "", "Sun, 20 Dec 2026 10:00:01 GMT", std::nullopt, "0"},
      {200, "", "Sun, 20 Dec 2026 10:00:01 GMT", std::nullopt, "0"},
      {200, "<!DOCTYPE html>", "Sun, 20 Dec 2026 10:00:01 GMT", "text/html; charset=utf-8", "15"},
  };
  ResponseBuffer r;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + std::string(c.body) + " " + std::string(c.date));
    r.reset(false);
    r.writeHeader(c.status);
    ASSERT_TRUE(r.write(c.body));
    std::string out;
    r.serializeTo(out, 11, false, c.date);
    auto all = parseResponses(out);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].status, c.status);
    EXPECT_EQ(all[0].header("Date"), std::string(c.date));
    EXPECT_EQ(all[0].header("Content-Type"), c.type);
    EXPECT_EQ(all[0].header("Content-Length"), c.length);
    EXPECT_EQ(all[0].headerCount("Content-Length"), c.length ? 1u : 0u);
    EXPECT_EQ(all[0].body, c.body);
  }
}

TEST(ResponseBuffer, EveryLineBreakInAValueIsBlankedWhereverItFalls) {
  // Values are cleaned eight bytes at a time: put the breaks on each side of those steps,
  // among bytes that must stay as they are (above 0x7F, and controls that are not breaks).
  for (size_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 40u}) {
    for (size_t at = 0; at < length; ++at) {
      for (char bad : {'\r', '\n', '\0'}) {
        std::string value;
        for (size_t i = 0; i < length; ++i) value += "a\x7f\xff\x0e\x09Z\x80-"[i % 8];
        value[at] = bad;
        std::string expected = value;
        expected[at] = ' ';
        ResponseBuffer r;
        r.reset(false);
        r.addHeader("X-Value", value);
        r.writeHeader(204);
        std::string out;
        r.serializeTo(out, 11, false, "Sun, 20 Dec 2026 10:00:00 GMT");
        std::string line = "\r\nX-Value: " + expected + "\r\n";
        EXPECT_NE(out.find(line), std::string::npos)
            << "length " << length << ", break " << int(bad) << " at " << at;
        EXPECT_EQ(out.find('\0'), std::string::npos);
        EXPECT_EQ(out.find("\r\n\r\n"), out.size() - 4) << "the header ends only at its end";
      }
    }
  }
}

TEST(ResponseBuffer, ContentLengthIsTheBodysSizeInDecimalAtEveryWidth) {
  // Each side of every width of the digits.
  std::string body(1000001, 'x');
  for (size_t size :
       {0u,    1u,    9u,     10u,    11u,    99u,     100u,    101u,    999u,     1000u,
        1001u, 9999u, 10000u, 10001u, 99999u, 100000u, 100001u, 999999u, 1000000u, 1000001u}) {
    SCOPED_TRACE(size);
    for (bool head : {false, true}) {
      ResponseBuffer r;
      r.reset(head);
      r.writeHeader(200);
      ASSERT_TRUE(r.writeLasting(std::string_view(body).substr(0, size)));
      std::string out;
      r.serializeTo(out, 11, false, date());
      EXPECT_NE(out.find("\r\nContent-Length: " + std::to_string(size) + "\r\n"),
                std::string::npos);
      EXPECT_TRUE(out.ends_with("\r\n\r\n" + (head ? std::string() : body.substr(0, size))));
    }
  }
}

TEST(ResponseBuffer, AReusedBufferAnswersAsAFreshOneWouldWhateverCameBefore) {
  // One buffer keeps what it made for earlier answers: each answer in turn, after any other,
  // must be byte for byte what a buffer that never answered before gives.
  std::string css, other;
  appendHeaderLine(css, "Accept-Ranges", "bytes");
  appendHeaderLine(css, "ETag", "\"a\"");
  appendHeaderLine(css, "Content-Type", "text/css");
  appendHeaderLine(other, "Accept-Ranges", "bytes");
  appendHeaderLine(other, "ETag", "\"b\"");
  appendHeaderLine(other, "Content-Type", "text/css");
  struct Case {
    int status;
    std::string_view body;
    int version;
    bool close, head;
    const std::string* lines;
    std::string_view field;  // a field added one by one, if any
    std::string_view date;
  } cases[] = {
      {200, "<!DOCTYPE html>", 11, false, false, nullptr, "", "Sun, 20 Dec 2026 10:00:00 GMT"},
      {200, "<!DOCTYPE html>", 11, false, false, nullptr, "", "Sun, 20 Dec 2026 10:00:00 GMT"},
      {200, "<!DOCTYPE html>..", 11, false, false, nullptr, "", "Sun, 20 Dec 2026 10:00:00 GMT"},
      {200, "<!DOCTYPE html>..", 11, true, false, nullptr, "", "Sun, 20 Dec 2026 10:00:00 GMT"},
      {200, "<!DOCTYPE html>..", 10, false, false, nullptr, "", "Sun, 20 Dec 2026 10:00:00 GMT"},
      {200, "<!DOCTYPE html>..", 10, true, false, nullptr, "", "Sun, 20 Dec 2026 10:00:01 GMT"},
      {200, "<!DOCTYPE html>..", 11, false, true, nullptr, "", "Sun, 20 Dec 2026 10:00:01 GMT"},
      {200, "body {}", 11, false, false, &css, "", "Sun, 20 Dec 2026 10:00:01 GMT"},
      {200, "body {}", 11, false, false, &other, "", "Sun, 20 Dec 2026 10:00:01 GMT"},
      {200, "body {}", 11, false, false, &css, "", "Sun, 20 Dec 2026 10:00:01 GMT"},
      {200, "body {}", 11, false, false, &css, "X-A: 1", "Sun, 20 Dec 2026 10:00:01 GMT"},
      {200, "body {}", 11, false, false, nullptr, "", "Sun, 20 Dec 2026 10:00:01 GMT"},
      {200, "", 11, false, false, &css, "", "Sun, 20 Dec 2026 10:00:01 GMT"},
      {404, "plain", 11, false, false, nullptr, "", "Sun, 20 Dec 2026 10:00:01 GMT"},
      {404, "plain", 11, false, false, nullptr, "X-B: 2", "Sun, 20 Dec 2026 10:00:01 GMT"},
      {304, "", 11, false, false, nullptr, "", "Sun, 20 Dec 2026 10:00:01 GMT"},
      {304, "", 10, true, false, &css, "", "Sun, 20 Dec 2026 10:00:01 GMT"},
      {205, "", 11, false, false, nullptr, "", "Sun, 20 Dec 2026 10:00:02 GMT"},
      {200, "<!DOCTYPE html>", 11, false, false, nullptr, "", "Sun, 20 Dec 2026 10:00:02 GMT"},
  };
  ResponseBuffer reused;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + std::string(c.body) + " HTTP/" +
                 std::to_string(c.version) + (c.close ? " close" : "") + (c.head ? " HEAD" : "") +
                 (c.lines ? " lines" : "") + " " + std::string(c.field));
    ResponseBuffer fresh;
    std::string got, want;
    for (auto [r, out] : {std::pair{&reused, &got}, std::pair{&fresh, &want}}) {
      r->reset(c.head);
      if (c.lines) r->addHeaderLines(*c.lines, true);
      if (!c.field.empty()) r->addHeader(c.field.substr(0, 3), c.field.substr(5));
      r->writeHeader(c.status);
      ASSERT_TRUE(r->writeLasting(c.body));
      *out = "kept";
      r->serializeTo(*out, c.version, c.close, c.date);
    }
    EXPECT_EQ(got, want);
  }
}
