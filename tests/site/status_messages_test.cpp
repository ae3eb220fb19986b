// SPDX-License-Identifier: Apache-2.0
#include "status_messages.hpp"

#include <gtest/gtest.h>

TEST(StatusMessages, HoldsExactlyTheTenCodes) {
  std::vector<std::int64_t> found;
  for (std::int64_t code = -1; code <= 1000; ++code)
    if (lookupStatusMessage(code)) found.push_back(code);
  EXPECT_EQ(found, (std::vector<std::int64_t>{400, 401, 403, 404, 418, 429, 500, 502, 503, 504}));
  for (std::int64_t missing : {200, 301, 501, 505})
    EXPECT_FALSE(lookupStatusMessage(missing)) << missing;
}

TEST(StatusMessages, TextsAreExact) {
  struct Case {
    std::int64_t code;
    std::string_view title, description;
  } cases[] = {
      {400, "Oops! Something's not quite right.",
       "We couldn't understand your request. Maybe check the URL or try again?"},
      {401, "Hold on \xE2\x80\x94 who goes there?", "You need to be logged in to see this page."},
      {403, "Access Denied", "Looks like you don't have permission to access this content."},
      {404, "Page Not Found",
       "We looked everywhere but couldn\xE2\x80\x99t find that page. Double-check the link?"},
      {418, "I'm a teapot \xE2\x98\x95",
       "This server refuses to brew coffee because it is, in fact, a teapot."},
      {429, "Too Many Requests",
       "Whoa there! You\xE2\x80\x99re sending too many requests. Please slow down."},
      {500, "Something went wrong",
       "The server ran into a problem. Try again in a bit \xE2\x80\x94 we're probably already "
       "fixing it!"},
      {502, "Bad Gateway", "We got a strange response from an upstream server. Not your fault!"},
      {503, "Service Unavailable",
       "The service is down for maintenance or having a hiccup. Please check back soon."},
      {504, "Gateway Timeout",
       "Something took too long to respond. You can try refreshing in a moment."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto m = lookupStatusMessage(c.code);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Title, c.title);
    EXPECT_EQ(m->Description, c.description);
  }
  EXPECT_EQ(lookupStatusMessage(401)->Title.size(), 27u);
  EXPECT_TRUE(lookupStatusMessage(418)->Title.ends_with("\xE2\x98\x95"));
}
