// SPDX-License-Identifier: Apache-2.0
#include "request_target.hpp"

#include <gtest/gtest.h>

#include <optional>

TEST(RequestTarget, SplitsEachFormAndRefusesWhatNamesNoHost) {
  struct Case {
    std::string_view target;
    bool connect;
    std::optional<std::string_view> authority;  // nothing when refused
    std::string_view rawPath = {}, query = {};
  } cases[] = {
      {"/a?b", false, "", "/a", "b"},
      {"http://h/p?q", false, "h", "/p", "q"},
      {"http://h", false, "h", "/"},
      {"http://h:8080?q", false, "h:8080", "/", "q"},
      {"http://[::1]:80/p", false, "[::1]:80", "/p"},
      {"HTTP://h/", false, "h", "/"},
      // RFC 9112 §3.2.4: asterisk-form names no path and no authority.
      {"*", false, ""},
      // RFC 9110 §4.2.1: an http URI with an empty host is invalid.
      {"http:///", false, std::nullopt},
      {"http://?q", false, std::nullopt},
      {"http://:80/", false, std::nullopt},
      {"http://h:8a/", false, std::nullopt},
      {"http://a:b:c/", false, std::nullopt},
      {"http://[127.0.0.1]/", false, std::nullopt},
      {"http://u@h/", false, std::nullopt},
      // RFC 9112 §3.2.3: authority-form is uri-host ":" port, for CONNECT only; RFC 9110
      // §9.3.6: the port is never left out.
      {"h:443", true, "h:443"},
      {"[::1]:443", true, "[::1]:443"},
      {"h:443", false, std::nullopt},
      {"h", true, std::nullopt},
      {"h:", true, std::nullopt},
      {":443", true, std::nullopt},
      {"h:44x", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target));
    auto t = splitRequestTarget(c.target, c.connect);
    ASSERT_EQ(t.has_value(), c.authority.has_value());
    if (!t) continue;
    EXPECT_EQ(t->authority, *c.authority);
    EXPECT_EQ(t->hasAuthority, !c.authority->empty());
    EXPECT_EQ(t->rawPath, c.rawPath);
    EXPECT_EQ(t->query, c.query);
  }
}
