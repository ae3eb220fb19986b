// SPDX-License-Identifier: Apache-2.0
// The program's own route table, pages and stylesheet, served by the real server class.
#include <gtest/gtest.h>

#include <regex>

#include "assets.hpp"
#include "client.hpp"
#include "static_files.hpp"
#include "stderr_capture.hpp"
#include "stylesheet_tag.hpp"
#include "test_server.hpp"

namespace {

std::string request(std::string_view method, std::string_view target,
                    std::string_view host = "site1", std::string_view extra = "") {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n" + std::string(extra) + "\r\n";
}

const std::string& stylesheet() {
  static const std::string css(staticFiles.readFile("static/error.css").value());
  return css;
}

class Site : public ::testing::Test {
 protected:
  RawResponse get(std::string_view target, std::string_view host = "site1",
                  std::string_view extra = "") {
    return fetch(server_.port(), request("GET", target, host, extra));
  }
  TestServer server_;
};

}  // namespace

TEST_F(Site, DefaultPageForEveryPathAndHost) {
  struct Case {
    std::string_view target, host, text;
  } cases[] = {
      {"/", "site1", "No website exists at site1.  Check the address and try again."},
      {"/", "site1:8080", "No website exists at site1:8080.  Check the address and try again."},
      {"/", "a'b&c+d",
       "No website exists at a&#39;b&amp;c&#43;d.  Check the address and try again."},
      {"/a/b", "x", "No website exists at x."},
      {"/a/static/error.css", "x", "No website exists at x."},
      {"/maintenance/", "x", "No website exists at x."},
      {"/maintenance/x", "x", "No website exists at x."},
      {"http://abs.example:81/", "ignored", "No website exists at abs.example:81."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::string(c.host));
    RawResponse r = get(c.target, c.host);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<title>Does not exist</title>"), std::string::npos);
    EXPECT_NE(r.body.find("\xF0\x9F\x8C\x90"), std::string::npos) << "the globe";
  }
}

TEST_F(Site, Http10WithoutHostShowsAnEmptyHost) {
  RawResponse r = fetch(server_.port(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("No website exists at .  Check the address and try again."),
            std::string::npos);
}

TEST_F(Site, MaintenancePageForAnyMethod) {
  for (std::string_view method : {"GET", "POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(std::string(method));
    RawResponse r =
        fetch(server_.port(), request(method, "/maintenance", "site1", "Content-Length: 0\r\n"));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("site1 is under scheduled maintenance.  Check back later."),
              std::string::npos);
    EXPECT_NE(r.body.find("\xF0\x9F\x9B\xA0\xEF\xB8\x8F"), std::string::npos)
        << "hammer and wrench";
  }
}

TEST_F(Site, RouteRedirects) {
  struct Case {
    std::string_view target, location;
  } cases[] = {
      {"/static", "/static/"},
      {"/error", "/error/"},
      {"/error?x=1", "/error/?x=1"},
      {"//maintenance", "/maintenance"},
      {"/a/../maintenance", "/maintenance"},
      {"/a/%2e%2e/maintenance", "/maintenance"},
      {"/x/%0d%0aSet-Cookie:%20a=b//y", "/x/%0D%0ASet-Cookie:%20a=b/y"},
      {"/static/index.html", "./"},
      {"/static/index.html?v=2", "./?v=2"},
      {"/static/error.css/", "../error.css"},
      {"/static/error.css/?q", "../error.css?q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target));
    RawResponse r = get(c.target);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), c.location);
    EXPECT_FALSE(r.header("Set-Cookie"));
    EXPECT_NE(r.body.find("Moved Permanently"), std::string::npos);
  }
}

TEST_F(Site, AsteriskTargetIsRefused) {
  Client c(server_.port());
  c.send("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
  RawResponse r = c.readResponse();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(c.waitForClose(3s));
}

TEST_F(Site, StylesheetWholeAndByRanges) {
  RawResponse whole = get("/static/error.css");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, stylesheet());
  EXPECT_EQ(whole.header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(whole.header("Content-Length"), std::to_string(stylesheet().size()));
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  EXPECT_FALSE(whole.header("Last-Modified"));

  RawResponse first = get("/static/error.css", "h", "Range: bytes=0-9\r\n");
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.body, stylesheet().substr(0, 10));
  EXPECT_EQ(first.header("Content-Range"), "bytes 0-9/" + std::to_string(stylesheet().size()));

  RawResponse suffix = get("/static/error.css", "h", "Range: bytes=-5\r\n");
  EXPECT_EQ(suffix.status, 206);
  EXPECT_EQ(suffix.body, stylesheet().substr(stylesheet().size() - 5));

  RawResponse unsatisfiable = get("/static/error.css", "h", "Range: bytes=99999-\r\n");
  EXPECT_EQ(unsatisfiable.status, 416);
  EXPECT_EQ(unsatisfiable.header("Content-Range"),
            "bytes */" + std::to_string(stylesheet().size()));

  for (std::string_view ignored : {"Range: bytes=oops\r\n", "Range: bytes=0-99,50-60\r\n",
                                   "Range: bytes=0-9\r\nIf-Range: \"some-etag\"\r\n"}) {
    SCOPED_TRACE(std::string(ignored));
    RawResponse r = get("/static/error.css", "h", ignored);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, stylesheet());
  }

  RawResponse post = fetch(server_.port(), request("POST", "/static/error.css", "h",
                                                   "Range: bytes=0-9\r\nContent-Length: 0\r\n"));
  EXPECT_EQ(post.status, 200) << "ranges apply to GET only";
}

TEST_F(Site, StylesheetMultipleRanges) {
  RawResponse r = get("/static/error.css", "h", "Range: bytes=0-4,10-14\r\n");
  ASSERT_EQ(r.status, 206);
  EXPECT_EQ(r.header("Content-Type"),
            "multipart/byteranges; boundary=" + std::string(kByteRangesBoundary));
  std::string size = std::to_string(stylesheet().size());
  std::string expected =
      "--" + std::string(kByteRangesBoundary) +
      "\r\nContent-Type: text/css; charset=utf-8\r\nContent-Range: bytes 0-4/" + size + "\r\n\r\n" +
      stylesheet().substr(0, 5) + "\r\n--" + std::string(kByteRangesBoundary) +
      "\r\nContent-Type: text/css; charset=utf-8\r\nContent-Range: bytes 10-14/" + size +
      "\r\n\r\n" + stylesheet().substr(10, 5) + "\r\n--" + std::string(kByteRangesBoundary) +
      "--\r\n";
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(stylesheet().find(kByteRangesBoundary), std::string::npos);
}

TEST_F(Site, StaticMissingListingAndHead) {
  RawResponse missing = get("/static/missing.css");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing.header("X-Content-Type-Options"), "nosniff");

  RawResponse listing = get("/static/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.header("Content-Type"), "text/html; charset=utf-8");
  std::regex link(R"re(<a href="([^"]*)">([^<]*)</a>)re");
  std::vector<std::string> names;
  for (auto it = std::sregex_iterator(listing.body.begin(), listing.body.end(), link);
       it != std::sregex_iterator(); ++it)
    names.push_back((*it)[2]);
  EXPECT_EQ(names, std::vector<std::string>{"error.css"});

  Client c(server_.port());
  c.send(request("HEAD", "/static/error.css") + request("GET", "/static/missing.css"));
  auto both = c.readResponses(2, {true, false});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].status, 200);
  EXPECT_EQ(both[0].header("Content-Length"), std::to_string(stylesheet().size()));
  EXPECT_EQ(both[1].status, 404) << "the HEAD answer carried no body to confuse the next one";
}

TEST_F(Site, ErrorPages) {
  struct Case {
    std::string_view target;
    int status;
    std::string_view title;
  } cases[] = {
      {"/error/404", 404, "Page Not Found"},
      {"/error/404.html", 404, "Page Not Found"},
      {"/error/404?code=500", 404, "Page Not Found"},
      {"/error/%34%30%34", 404, "Page Not Found"},
      {"/error/418", 418, "I&#39;m a teapot \xE2\x98\x95"},
      {"/error/299", 299, "Error 299"},
      {"/error/200", 200, "Error 200"},
      {"/error/600", 600, "Error 600"},
      {"/error/", 503, "Service Unavailable"},
      {"/error/.html", 503, "Service Unavailable"},
      {"/error/abc", 503, "Service Unavailable"},
      {"/error/4040", 503, "Service Unavailable"},
      {"/error/x/404", 503, "Service Unavailable"},
      {"/error/404.html.html", 503, "Service Unavailable"},
      {"/error/%D9%A4%D9%A0%D9%A4", 503, "Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target));
    RawResponse r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("<title>" + std::string(c.title) + "</title>"), std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("<a href=\"/\" class=\"btn\">Return to Homepage</a>"), std::string::npos);
  }
  RawResponse generic = get("/error/299");
  EXPECT_NE(generic.body.find(
                "Something went wrong on our end \xE2\x80\x94 but we&#39;re not sure what.  Try "
                "again later."),
            std::string::npos);
}

TEST_F(Site, ErrorCodeUnder100ClosesWithNothingSent) {
  StderrCapture capture;
  waitForTheNextSecond();  // each of its lines goes out
  for (std::string_view target : {"/error/050", "/error/007", "/error/000", "/error/101"}) {
    SCOPED_TRACE(std::string(target));
    Client c(server_.port());
    c.send(request("GET", target));
    EXPECT_EQ(c.readAll(3s), "");
    EXPECT_EQ(get("/error/404").status, 404) << "the next client is served";
  }
  std::string log = capture.text();
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(http: fault serving 127\.0\.0\.1:\d+: invalid status code 50\n)")));
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(invalid status code 7\n)")));
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(invalid status code 101\n)")));
}

TEST_F(Site, NoBodyStatusesAnswerHeadersAndKeepTheConnection) {
  struct Case {
    int status;
    std::optional<std::string> length;
  } cases[] = {{204, std::nullopt}, {205, "0"}, {304, std::nullopt}};
  StderrCapture capture;
  waitForTheNextSecond();  // each of its lines goes out
  for (const Case& k : cases) {
    SCOPED_TRACE(k.status);
    Client c(server_.port());
    std::string target = "/error/" + std::to_string(k.status);
    c.send(request("GET", target) + request("GET", "/error/404"));
    auto r = c.readResponses(2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, k.status);
    EXPECT_EQ(r[0].header("Content-Length"), k.length);
    EXPECT_EQ(r[0].body, "");
    EXPECT_EQ(r[1].status, 404) << "the pipelined request after it is answered correctly";
  }
  std::string log = capture.text();
  for (int status : {204, 205, 304}) {
    EXPECT_NE(log.find("Template Execution Error: http: response status " + std::to_string(status) +
                       " allows no body"),
              std::string::npos)
        << log;
  }
}

TEST_F(Site, StylesheetRevalidationOnOneConnection) {
  // A cache's round: fetch, revalidate with the tag, ask a range if the tag still holds.
  Client c(server_.port());
  c.send(request("GET", "/static/error.css"));
  RawResponse first = c.readResponse();
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(first.header("ETag"), expectedStylesheetTag());
  std::string tag = *first.header("ETag");

  c.send(request("GET", "/static/error.css", "h", "If-None-Match: " + tag + "\r\n") +
         request("GET", "/static/error.css", "h", "Range: bytes=0-9\r\nIf-Range: " + tag + "\r\n") +
         request("GET", "/static/error.css", "h", "Range: bytes=0-9\r\nIf-Range: \"stale\"\r\n") +
         request("GET", "/static/error.css", "h", "If-Match: \"stale\"\r\n") +
         request("HEAD", "/static/error.css", "h", "Range: bytes=0-9\r\n"));
  auto r = c.readResponses(5, {false, false, false, false, true});
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].status, 304);
  EXPECT_EQ(r[0].header("ETag"), tag);
  EXPECT_EQ(r[0].body, "");
  EXPECT_EQ(r[1].status, 206);
  EXPECT_EQ(r[1].header("ETag"), tag);
  EXPECT_EQ(r[1].body, stylesheet().substr(0, 10));
  EXPECT_EQ(r[2].status, 200) << "a stale tag gets the whole file";
  EXPECT_EQ(r[2].body, stylesheet());
  EXPECT_EQ(r[3].status, 412);
  EXPECT_EQ(r[4].status, 200) << "HEAD is not a method ranges apply to";
  EXPECT_EQ(r[4].header("Content-Length"), std::to_string(stylesheet().size()));
  EXPECT_FALSE(r[4].header("Content-Range"));

  for (std::string_view page : {"/", "/maintenance", "/error/404"}) {
    SCOPED_TRACE(std::string(page));
    EXPECT_FALSE(get(page).header("ETag")) << "the pages follow the Host and carry no tag";
  }
}

// An interim answer nobody asked for is taken for the final one by a common proxy: a 1xx code
// sends none, only its page as 200, the very answer /error/200 gets but for the code it shows.
// The connection goes on: a request pipelined behind it is answered next.
TEST_F(Site, InformationalCodesSendNoInterimAnswerOnlyThePageAs200) {
  auto withoutDate = [](RawResponse r) {
    std::erase_if(r.headers, [](const auto& field) { return field.first == "Date"; });
    return r;
  };
  for (std::string_view method : {"GET", "HEAD"}) {
    Client model(server_.port());
    model.send(request(method, "/error/200"));
    const RawResponse expected = withoutDate(model.readResponse(method == "HEAD"));
    ASSERT_EQ(expected.status, 200);
    for (std::string code : {"100", "102", "103", "150", "199"}) {
      SCOPED_TRACE(std::string(method) + " " + code);
      Client c(server_.port());
      c.send(request(method, "/error/" + code) + request("GET", "/error/404"));
      auto r = c.readResponses(2, {method == "HEAD", false});
      ASSERT_EQ(r.size(), 2u);
      EXPECT_EQ(r[0].statusLine, "HTTP/1.1 200 OK") << "the first bytes are the final answer";
      RawResponse got = withoutDate(r[0]);
      EXPECT_EQ(got.headers, expected.headers);
      std::string page = expected.body;
      size_t shown = 0;
      for (size_t at = page.find("200"); at != std::string::npos; at = page.find("200", at + 3)) {
        page.replace(at, 3, code);
        ++shown;
      }
      if (method == "GET") {
        EXPECT_GE(shown, 3u) << "the title, the heading and the number";
      }
      EXPECT_EQ(got.body, page);
      EXPECT_EQ(r[1].status, 404) << "the connection goes on";
    }
  }
}

TEST_F(Site, HeadOfAnErrorPage) {
  Client c(server_.port());
  c.send(request("HEAD", "/error/404"));
  RawResponse head = c.readResponse(true);
  RawResponse full = get("/error/404");
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(full.body.size()));
  EXPECT_EQ(head.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(head.body.empty());
  c.send(request("GET", "/maintenance"));
  EXPECT_EQ(c.readResponse().status, 200) << "no stray body bytes after the HEAD answer";
}
