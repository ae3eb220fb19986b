// SPDX-License-Identifier: Apache-2.0
#include "router.hpp"

#include <gtest/gtest.h>

#include "path.hpp"
#include "recorder.hpp"

namespace {

// Names itself in a field as well as in the body, so that a HEAD shows who answered it too.
Handler named(std::string name) {
  return [name](ResponseWriter& w, const Request&) {
    w.addHeader("X-Handler", name);
    w.writeHeader(200);
    (void)w.write(name);
  };
}

Router table() {
  Router r;
  r.handle("/static/", named("static"));
  r.handle("/", named("default"));
  r.handle("/error/", named("error"));
  r.handle("/maintenance", named("maintenance"));
  return r;
}

}  // namespace

TEST(Router, LongestPatternWinsAndExactPatternsMatchOnlyThemselves) {
  Router router = table();
  struct Case {
    std::string_view method, path, handler;
  } cases[] = {
      {"GET", "/", "default"},
      {"GET", "/anything/at/all", "default"},
      {"GET", "/static/", "static"},
      {"GET", "/static/error.css", "static"},
      {"GET", "/static/missing.css", "static"},
      {"GET", "/error/", "error"},
      {"GET", "/error/404", "error"},
      {"GET", "/error/x/404", "error"},
      {"GET", "/maintenance", "maintenance"},
      {"POST", "/maintenance", "maintenance"},
      {"DELETE", "/maintenance", "maintenance"},
      {"GET", "/maintenance/", "default"},
      {"GET", "/maintenance/x", "default"},
      {"GET", "/a/static/error.css", "default"},
      {"GET", "/errors", "default"},
      {"GET", "/staticx", "default"},
      {"HEAD", "/error/404", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    RecordedAnswer got = record(router, makeRequest(c.method, c.path));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.header("X-Handler"), c.handler);
    EXPECT_EQ(got.header("Content-Length"), std::to_string(c.handler.size()));
    EXPECT_EQ(got.body, c.method == "HEAD" ? "" : c.handler) << "a HEAD's answer has no body";
    EXPECT_FALSE(got.closes);
  }
}

TEST(Router, RedirectsUncleanPathsAndSubtreeRoots) {
  Router router = table();
  struct Case {
    std::string_view method, path, query, location;
  } cases[] = {
      {"GET", "//maintenance", "", "/maintenance"},
      {"GET", "/a/../maintenance", "", "/maintenance"},
      {"GET", "/static", "", "/static/"},
      {"GET", "/error", "", "/error/"},
      {"GET", "/error", "x=1", "/error/?x=1"},
      {"POST", "/error", "", "/error/"},
      {"GET", "/a//b/", "q=%20", "/a/b/?q=%20"},
      {"GET", "/./static/./error.css", "", "/static/error.css"},
      {"GET", "/a/\r\nSet-Cookie:x//b", "", "/a/%0D%0ASet-Cookie:x/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    RecordedAnswer got = record(router, makeRequest(c.method, c.path, c.query));
    EXPECT_EQ(got.status, 301);
    auto location = got.header("Location");
    ASSERT_TRUE(location);
    EXPECT_EQ(*location, c.location);
    std::string_view locationPath = std::string_view(*location).substr(0, location->find('?'));
    EXPECT_TRUE(isCleanPath(locationPath)) << "a Location is already clean";
    if (c.method == "GET") {
      EXPECT_NE(got.body.find("<a href=\""), std::string::npos);
      EXPECT_EQ(got.header("Content-Type"), "text/html; charset=utf-8");
    } else {
      EXPECT_TRUE(got.body.empty());
      EXPECT_EQ(got.header("Content-Length"), "0");
      EXPECT_FALSE(got.header("Content-Type")) << "nothing to type";
    }
  }
}

TEST(Router, RedirectBodyEscapesTheLocation) {
  Router router = table();
  RecordedAnswer got = record(router, makeRequest("GET", "/error", "a=\"<b>\"&c='d'"));
  EXPECT_NE(got.body.find("/error/?a=&#34;&lt;b&gt;&#34;&amp;c=&#39;d&#39;"), std::string::npos)
      << got.body;
}

TEST(Router, RedirectBodyNamesTheStatusItSends) {
  struct Case {
    int status;
    std::string_view words;
  } cases[] = {{301, ">Moved Permanently</a>"},
               {302, ">Found</a>"},
               {307, ">Temporary Redirect</a>"},
               {308, ">Permanent Redirect</a>"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Handler h = [&c](ResponseWriter& w, const Request& r) { redirect(w, r, "/to/", c.status); };
    RecordedAnswer got = record(h, makeRequest("GET", "/from"));
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.header("Location"), "/to/");
    EXPECT_NE(got.body.find(c.words), std::string::npos) << got.body;
    if (c.status != 301) {
      EXPECT_EQ(got.body.find("Moved Permanently"), std::string::npos);
    }
  }
}

TEST(Router, AsteriskTargetIsRefused) {
  Router router = table();
  for (int version : {10, 11}) {
    SCOPED_TRACE(version);
    Request r = makeRequest("OPTIONS", "*");
    r.version = version;
    RecordedAnswer got = record(router, r);
    EXPECT_EQ(got.status, 400);
    EXPECT_TRUE(got.closes);
    // HTTP/1.1 says so; HTTP/1.0 closes by default and needs no word for it.
    EXPECT_EQ(got.header("Connection"),
              version == 11 ? std::optional<std::string>("close") : std::nullopt);
  }
}

TEST(Router, ConnectIsMatchedWithoutCleaning) {
  Router router = table();
  Request r = makeRequest("CONNECT", "");
  r.target = "example.test:443";
  RecordedAnswer authority = record(router, r);
  EXPECT_EQ(authority.status, 200);
  EXPECT_EQ(authority.body, "default");

  RecordedAnswer unclean = record(router, makeRequest("CONNECT", "//maintenance"));
  EXPECT_EQ(unclean.status, 200);
  EXPECT_EQ(unclean.body, "default");
}

TEST(Router, PatternsThatShareOrNameNoFirstSegmentKeepTheLongestMatchRule) {
  // Routes are found through the path's first segment: patterns that share one, patterns that
  // name none ("/", and one without its leading slash), and a path that begins with none.
  Router router;
  for (std::string_view pattern : {"/", "/a", "/a/b/", "/ab/", "/a/b/c", "//", "x/"})
    router.handle(std::string(pattern), named(std::string(pattern)));
  struct Case {
    std::string_view method, path;
    int status;
    std::string_view handlerOrLocation;
  } cases[] = {
      {"GET", "/", 200, "/"},           {"GET", "/a", 200, "/a"},
      {"GET", "/a/", 200, "/"},         {"GET", "/a/x", 200, "/"},
      {"GET", "/a/b", 301, "/a/b/"},    {"GET", "/a/b/", 200, "/a/b/"},
      {"GET", "/a/b/c", 200, "/a/b/c"}, {"GET", "/a/b/cd", 200, "/a/b/"},
      {"GET", "/a/b/c/", 200, "/a/b/"}, {"GET", "/ab", 301, "/ab/"},
      {"GET", "/ab/x", 200, "/ab/"},    {"GET", "/abc", 200, "/"},
      {"GET", "/b", 200, "/"},          {"CONNECT", "//x", 200, "//"},
      {"CONNECT", "/x", 200, "/"},      {"CONNECT", "x/y", 200, "x/"},
      {"CONNECT", "y", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    RecordedAnswer got = record(router, makeRequest(c.method, c.path));
    EXPECT_EQ(got.status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(got.header("Location"), c.handlerOrLocation);
      EXPECT_FALSE(got.header("X-Handler"));
    } else if (c.status == 404) {
      EXPECT_EQ(got.body, "404 page not found\n") << "nothing matched";
    } else {
      EXPECT_EQ(got.header("X-Handler"), c.handlerOrLocation);
    }
  }
}
