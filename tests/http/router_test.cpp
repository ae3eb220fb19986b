#include "router.hpp"

#include <gtest/gtest.h>

#include "path.hpp"
#include "recorder.hpp"

namespace {

Handler named(std::string name) {
  return [name](ResponseWriter& w, const Request&) {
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
    Recorder w;
    router.serve(w, makeRequest(c.method, c.path));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, c.handler);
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
    Recorder w;
    router.serve(w, makeRequest(c.method, c.path, c.query));
    EXPECT_EQ(w.status, 301);
    auto location = w.header("Location");
    ASSERT_TRUE(location);
    EXPECT_EQ(*location, c.location);
    std::string_view locationPath = std::string_view(*location).substr(0, location->find('?'));
    EXPECT_TRUE(isCleanPath(locationPath)) << "a Location is already clean";
    if (c.method == "GET") {
      EXPECT_NE(w.body.find("<a href=\""), std::string::npos);
      EXPECT_EQ(w.header("Content-Type"), "text/html; charset=utf-8");
    } else {
      EXPECT_TRUE(w.body.empty());
    }
  }
}

TEST(Router, RedirectBodyEscapesTheLocation) {
  Router router = table();
  Recorder w;
  router.serve(w, makeRequest("GET", "/error", "a=\"<b>\"&c='d'"));
  EXPECT_NE(w.body.find("/error/?a=&#34;&lt;b&gt;&#34;&amp;c=&#39;d&#39;"), std::string::npos) << w.body;
}

TEST(Router, AsteriskTargetIsRefused) {
  Router router = table();
  for (int version : {10, 11}) {
    SCOPED_TRACE(version);
    Recorder w;
    Request r = makeRequest("OPTIONS", "*");
    r.version = version;
    router.serve(w, r);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.header("Connection").has_value(), version == 11);
  }
}

TEST(Router, ConnectIsMatchedWithoutCleaning) {
  Router router = table();
  Recorder authority;
  Request r = makeRequest("CONNECT", "");
  r.target = "example.test:443";
  router.serve(authority, r);
  EXPECT_EQ(authority.body, "default");

  Recorder unclean;
  router.serve(unclean, makeRequest("CONNECT", "//maintenance"));
  EXPECT_EQ(unclean.status, 200);
  EXPECT_EQ(unclean.body, "default");
}
