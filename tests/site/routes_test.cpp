// SPDX-License-Identifier: Apache-2.0
// The program's own route table through a session in memory: the real parser, handlers,
// response buffer and serialization, without sockets.
#include "routes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assets.hpp"
#include "client.hpp"
#include "conversation.hpp"
#include "recorder.hpp"
#include "router.hpp"
#include "static_files.hpp"
#include "stderr_capture.hpp"
#include "stylesheet_tag.hpp"
#include "template.hpp"

namespace {

class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto set = buildTemplateSet(templatesFS, "templates/*.html");
    ASSERT_TRUE(set.ok());
    templates_ = std::make_unique<TemplateSet>(std::move(set.value()));
    registerRoutes(router_, *templates_);
  }
  Conversation conversation() {
    return Conversation([this](ResponseWriter& w, const Request& r) { router_.route(w, r); });
  }
  std::unique_ptr<TemplateSet> templates_;
  Router router_;
};

constexpr std::string_view kProbeRequest = "GET /maintenance HTTP/1.1\r\nHost: p\r\n\r\n";

const std::string& stylesheet() {
  static const std::string css(staticFiles.readFile("static/error.css").value());
  return css;
}

std::string replaceTag(std::string text, std::string_view tag) {
  for (size_t at; (at = text.find("{tag}")) != std::string::npos;) text.replace(at, 5, tag);
  return text;
}

}  // namespace

TEST_F(Routes, StylesheetPreconditionsInTheirOrder) {
  // RFC 9110 §13.2.2: If-Match, then If-Unmodified-Since, then If-None-Match, then
  // If-Modified-Since, then If-Range with Range. The file has no modification date, so the
  // two date conditions are ignored (§13.1.3, §13.1.4), and a date in If-Range never holds.
  enum class Body { Whole, FirstTen, None };
  struct Case {
    std::string_view name, method;
    std::string fields;  // "{tag}" stands for the file's current tag
    int status;
    Body body;
  } cases[] = {
      {"no condition", "GET", "", 200, Body::Whole},
      {"no condition, HEAD", "HEAD", "", 200, Body::None},
      {"If-None-Match with the tag", "GET", "If-None-Match: {tag}\r\n", 304, Body::None},
      {"If-None-Match with the tag, HEAD", "HEAD", "If-None-Match: {tag}\r\n", 304, Body::None},
      {"If-None-Match: *", "GET", "If-None-Match: *\r\n", 304, Body::None},
      {"If-None-Match with the tag made weak", "GET", "If-None-Match: W/{tag}\r\n", 304,
       Body::None},
      {"If-None-Match with the tag in a list", "GET", "If-None-Match: \"x\", {tag}\r\n", 304,
       Body::None},
      {"If-None-Match with the tag in a second field", "GET",
       "If-None-Match: \"x\"\r\nIf-None-Match: {tag}\r\n", 304, Body::None},
      {"If-None-Match with empty list elements", "GET", "If-None-Match: ,\"x\",, {tag}\r\n", 304,
       Body::None},
      {"If-None-Match with another tag", "GET", "If-None-Match: \"x\"\r\n", 200, Body::Whole},
      {"If-None-Match malformed", "GET", "If-None-Match: x\r\n", 200, Body::Whole},
      {"If-None-Match with the tag, POST", "POST", "If-None-Match: {tag}\r\n", 412, Body::None},
      {"If-None-Match: *, POST", "POST", "If-None-Match: *\r\n", 412, Body::None},
      {"If-Match with the tag", "GET", "If-Match: {tag}\r\n", 200, Body::Whole},
      {"If-Match: *", "GET", "If-Match: *\r\n", 200, Body::Whole},
      {"If-Match with the tag in a list", "GET", "If-Match: \"x\" , {tag}\r\n", 200, Body::Whole},
      {"If-Match with another tag", "GET", "If-Match: \"x\"\r\n", 412, Body::None},
      {"If-Match with the tag made weak", "GET", "If-Match: W/{tag}\r\n", 412, Body::None},
      {"If-Match with a lower-case weak prefix", "GET", "If-Match: w/{tag}\r\n", 412, Body::None},
      {"If-Match with another tag, HEAD", "HEAD", "If-Match: \"x\"\r\n", 412, Body::None},
      {"If-Match fails before If-None-Match is asked", "GET",
       "If-Match: \"x\"\r\nIf-None-Match: {tag}\r\n", 412, Body::None},
      {"If-Match holds, then If-None-Match", "GET", "If-Match: {tag}\r\nIf-None-Match: {tag}\r\n",
       304, Body::None},
      {"If-Unmodified-Since long past", "GET",
       "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 200, Body::Whole},
      {"If-Modified-Since in the future", "GET",
       "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n", 200, Body::Whole},
      {"If-None-Match decides over If-Modified-Since", "GET",
       "If-None-Match: \"x\"\r\nIf-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n", 200,
       Body::Whole},
      {"If-None-Match decides before Range", "GET", "If-None-Match: {tag}\r\nRange: bytes=0-9\r\n",
       304, Body::None},
      {"Range", "GET", "Range: bytes=0-9\r\n", 206, Body::FirstTen},
      {"Range with If-Range of the tag", "GET", "Range: bytes=0-9\r\nIf-Range: {tag}\r\n", 206,
       Body::FirstTen},
      {"Range with If-Range of another tag", "GET", "Range: bytes=0-9\r\nIf-Range: \"x\"\r\n", 200,
       Body::Whole},
      {"Range with If-Range of the tag made weak", "GET",
       "Range: bytes=0-9\r\nIf-Range: W/{tag}\r\n", 200, Body::Whole},
      {"Range with If-Range of a date", "GET",
       "Range: bytes=0-9\r\nIf-Range: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 200, Body::Whole},
      {"unsatisfiable Range with If-Range of another tag", "GET",
       "Range: bytes=99999-\r\nIf-Range: \"x\"\r\n", 200, Body::Whole},
      {"If-Range without Range", "GET", "If-Range: {tag}\r\n", 200, Body::Whole},
      // RFC 9110 §14.2: range handling is defined for GET only.
      {"Range, HEAD", "HEAD", "Range: bytes=0-9\r\n", 200, Body::None},
      {"Range with If-Range of the tag, HEAD", "HEAD", "Range: bytes=0-9\r\nIf-Range: {tag}\r\n",
       200, Body::None},
      {"Range, POST", "POST", "Range: bytes=0-9\r\n", 200, Body::Whole},
  };
  const std::string tag = expectedStylesheetTag();
  const std::string size = std::to_string(stylesheet().size());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Conversation conv = conversation();
    bool head = c.method == "HEAD";
    std::string request = std::string(c.method) + " /static/error.css HTTP/1.1\r\nHost: h\r\n" +
                          replaceTag(c.fields, tag) + "\r\n";
    auto r = parseResponses(conv.feed(request + std::string(kProbeRequest)), {head, false});
    EXPECT_EQ(r.size(), 2u) << "the connection goes on after the answer";
    if (r.size() != 2u) continue;
    EXPECT_EQ(r[1].status, 200);
    const RawResponse& got = r[0];
    EXPECT_EQ(got.status, c.status);
    if (c.status == 200 || c.status == 206 || c.status == 304) {
      EXPECT_EQ(got.header("ETag"), tag) << "RFC 9110 §8.8.3, §15.4.5";
    }
    switch (c.status) {
      case 200:
        EXPECT_EQ(got.header("Content-Length"), size);
        EXPECT_FALSE(got.header("Content-Range"));
        EXPECT_EQ(got.header("Content-Type"), "text/css; charset=utf-8");
        break;
      case 206:
        EXPECT_EQ(got.header("Content-Range"), "bytes 0-9/" + size);
        break;
      case 304:
        EXPECT_FALSE(got.header("Content-Length"));
        EXPECT_FALSE(got.header("Content-Type"));
        EXPECT_FALSE(got.header("Content-Range"));
        break;
      case 412:
        EXPECT_EQ(got.header("Content-Type"), "text/plain; charset=utf-8");
        if (!head) {
          EXPECT_EQ(got.body, "412 Precondition Failed\n");
        }
        break;
    }
    switch (c.body) {
      case Body::Whole:
        EXPECT_EQ(got.body, stylesheet());
        break;
      case Body::FirstTen:
        EXPECT_EQ(got.body, stylesheet().substr(0, 10));
        break;
      case Body::None:
        if (c.status != 412) {
          EXPECT_EQ(got.body, "");
        }
        break;
    }
  }
}

TEST_F(Routes, OnlyTheFilesWeighPreconditions) {
  // The pages answer 200 to every request, and carry no tag: their bytes follow the Host.
  // RFC 9110 §13.2.1: preconditions are ignored where the answer would not be a 2xx.
  struct Case {
    std::string_view target, fields;
    int status;
  } cases[] = {
      {"/", "If-Match: \"x\"\r\n", 200},
      {"/", "If-None-Match: *\r\n", 200},
      {"/maintenance", "If-None-Match: *\r\n", 200},
      {"/error/404", "If-Match: \"x\"\r\n", 404},
      {"/error/200", "If-None-Match: *\r\n", 200},
      {"/static/", "If-None-Match: *\r\n", 200},
      {"/static/missing.css", "If-Match: \"x\"\r\n", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::string(c.fields));
    Conversation conv = conversation();
    auto r = parseResponses(conv.feed("GET " + std::string(c.target) + " HTTP/1.1\r\nHost: h\r\n" +
                                      std::string(c.fields) + "\r\n"));
    EXPECT_EQ(r.size(), 1u);
    if (r.size() != 1u) continue;
    EXPECT_EQ(r[0].status, c.status);
    EXPECT_FALSE(r[0].header("ETag"));
    EXPECT_FALSE(r[0].body.empty());
  }
}

TEST_F(Routes, StatusesWithoutContentKeepTheConnection) {
  // RFC 9110 §15.3.5, §15.3.6, §15.4.5: the page is refused (and logged), the answer says
  // how long its nothing is where it must, and the next request is read as one.
  struct Case {
    std::string_view target;
    int status;
    std::optional<std::string> length;
  } cases[] = {{"/error/204", 204, std::nullopt},
               {"/error/205", 205, "0"},
               {"/error/205.html", 205, "0"},
               {"/error/304", 304, std::nullopt}};
  StderrCapture capture;
  waitForTheNextSecond();  // each of its lines goes out
  for (const Case& c : cases) {
    for (std::string_view method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + std::string(c.target));
      Conversation conv = conversation();
      std::string out = conv.feed(std::string(method) + " " + std::string(c.target) +
                                  " HTTP/1.1\r\nHost: h\r\n\r\n" + std::string(kProbeRequest));
      auto r = parseResponses(out, {method == "HEAD", false});
      EXPECT_EQ(r.size(), 2u) << out;
      if (r.size() != 2u) continue;
      EXPECT_EQ(r[0].status, c.status);
      EXPECT_EQ(r[0].header("Content-Length"), c.length);
      EXPECT_FALSE(r[0].header("Content-Type"));
      EXPECT_EQ(r[0].body, "");
      EXPECT_EQ(r[1].status, 200) << "the bytes after the answer are the next answer";
      EXPECT_FALSE(conv.closed());
    }
  }
  EXPECT_NE(
      capture.text().find("Template Execution Error: http: response status 205 allows no body"),
      std::string::npos);
}

namespace {

// The real writer, but one that takes no prepared header lines: a handler must then give the
// same answer field by field.
class FieldByFieldWriter final : public ResponseWriter {
 public:
  explicit FieldByFieldWriter(ResponseWriter& real) : real_(real) {}
  void addHeader(std::string_view name, std::string_view value) override {
    real_.addHeader(name, value);
  }
  void writeHeader(int status) override { real_.writeHeader(status); }
  bool write(std::string_view bytes, std::string_view lasting = {}) override {
    return real_.write(bytes, lasting);
  }
  bool writeLasting(std::string_view bytes, std::string_view type = {}) override {
    return real_.writeLasting(bytes, type);
  }
  Error refusal() const override { return real_.refusal(); }

 private:
  ResponseWriter& real_;
};

}  // namespace

TEST_F(Routes, AFileAnswersTheSameWithItsLinesMadeOnceOrFieldByField) {
  const std::string tag = expectedStylesheetTag();
  struct Case {
    std::string_view name, method;
    std::vector<HeaderField> fields;
    int status;
  } cases[] = {
      {"whole", "GET", {{"Host", "a"}, {"Accept", "*/*"}}, 200},
      {"whole, HEAD", "HEAD", {}, 200},
      {"whole, POST", "POST", {{"Range", "bytes=0-9"}}, 200},
      {"one range, name in lower case", "GET", {{"range", "bytes=0-9"}}, 206},
      {"two ranges", "GET", {{"RANGE", "bytes=0-1,5-6"}}, 206},
      {"a range past the end", "GET", {{"Range", "bytes=999999-"}}, 416},
      {"a range and an If-Range that fails",
       "GET",
       {{"Range", "bytes=0-9"}, {"if-range", "\"x\""}},
       200},
      {"If-None-Match with the tag", "GET", {{"if-none-match", tag}}, 304},
      {"If-Match without the tag", "GET", {{"IF-MATCH", "\"x\""}}, 412},
      {"names near the ones that count",
       "GET",
       {{"Ranges", "bytes=0-9"}, {"If-Matches", "\"x\""}},
       200},
  };
  Handler files = staticHandler(staticFiles);
  Handler fieldByField = [&files](ResponseWriter& w, const Request& r) {
    FieldByFieldWriter plain(w);
    files(plain, r);
  };
  auto withoutDate = [](RecordedAnswer a) {
    std::erase_if(a.headers, [](const auto& field) { return field.first == "Date"; });
    return a;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Request r = makeRequest(c.method, "/static/error.css");
    r.headers = c.fields;
    RecordedAnswer made = withoutDate(record(files, r));
    RecordedAnswer plain = withoutDate(record(fieldByField, r));
    EXPECT_EQ(made.status, c.status);
    EXPECT_EQ(made.headers, plain.headers);
    EXPECT_EQ(made.body, plain.body);
    if (c.status == 200) {
      EXPECT_EQ(made.header("Content-Type"), "text/css; charset=utf-8");
      EXPECT_EQ(made.header("ETag"), tag);
      EXPECT_EQ(made.header("Accept-Ranges"), "bytes");
    }
  }
}

TEST(StaticFiles, AFileNamedExactlyIsAnsweredAsByTheLongWay) {
  // Files found by their exact name take a short way; every other name (an index.html, a
  // directory, a slash too many, a name of the same length that is not there) the long one.
  // Through a writer that refuses prepared lines, every answer must come out the same.
  constexpr AssetEntry entries[] = {
      {"static/", {}, true},
      {"static/a.css", "a {}", false, "\"a\""},
      {"static/b.css", "b {}", false, "\"b\""},
      {"static/index.html", "<!DOCTYPE html>", false, "\"i\""},
      {"static/sub/", {}, true},
      {"static/sub/c.txt", "c", false, "\"c\""},
  };
  const AssetTree tree{entries};
  struct Case {
    std::string_view path;
    int status;
    std::optional<std::string_view> location, body;
  } cases[] = {
      {"/static/a.css", 200, std::nullopt, "a {}"},
      {"/static/b.css", 200, std::nullopt, "b {}"},
      {"/static/c.css", 404, std::nullopt, std::nullopt},
      {"/static/sub/c.txt", 200, std::nullopt, "c"},
      {"/static/index.html", 301, "./", std::nullopt},
      {"/static/a.css/", 301, "../a.css", std::nullopt},
      {"/static/sub", 301, "sub/", std::nullopt},
  };
  Handler files = staticHandler(tree);
  Handler fieldByField = [&files](ResponseWriter& w, const Request& r) {
    FieldByFieldWriter plain(w);
    files(plain, r);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    for (std::string_view method : {"GET", "HEAD"}) {
      Request r = makeRequest(method, c.path);
      RecordedAnswer made = record(files, r);
      RecordedAnswer plain = record(fieldByField, r);
      EXPECT_EQ(made.status, c.status);
      EXPECT_EQ(made.header("Location"), c.location);
      if (c.body && method == "GET") {
        EXPECT_EQ(made.body, *c.body);
      }
      std::erase_if(made.headers, [](const auto& field) { return field.first == "Date"; });
      std::erase_if(plain.headers, [](const auto& field) { return field.first == "Date"; });
      EXPECT_EQ(made.headers, plain.headers);
      EXPECT_EQ(made.body, plain.body);
    }
  }
}

TEST_F(Routes, UncleanPathsAreRedirectedWhereverTheirDotsAndSlashesFall) {
  // The request line's pass may vouch for a path being clean; a pair of a slash and a dot or
  // a slash anywhere, sixteen-byte blocks' edges included, must still be cleaned.
  struct Case {
    std::string target;
    int status;
    std::optional<std::string> location;
  } cases[] = {
      {"/static/error.css", 200, std::nullopt},
      {"/.well-known/x", 200, std::nullopt},
      {"/aaaaaaaaaaaaaaa/x", 200, std::nullopt},
      {"/a/../b", 301, "/b"},
      {"//x", 301, "/x"},
      {"/static/./error.css", 301, "/static/error.css"},
      {"/aaaaaaaaaaaaaaa/./x", 301, "/aaaaaaaaaaaaaaa/x"},
      {"/aaaaaaaaaaaaaa//x", 301, "/aaaaaaaaaaaaaa/x"},
      {"/bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb/../x", 301, "/x"},
      {"/x/.", 301, "/x"},
      {"/a/../b?q=1", 301, "/b?q=1"},
      {"/static", 301, "/static/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Conversation conv = conversation();
    std::string out = conv.feed("GET " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = parseResponses(out, {false, false});
    ASSERT_EQ(r.size(), 1u) << out;
    EXPECT_EQ(r[0].status, c.status);
    EXPECT_EQ(r[0].header("Location"), c.location);
  }
}
