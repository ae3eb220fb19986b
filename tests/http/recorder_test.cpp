// SPDX-License-Identifier: Apache-2.0
// The handler tests' double is the real writer: what it refuses, a handler under test is
// refused too.
#include "recorder.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

TEST(Recorder, HoldsHandlersToTheWritersRules) {
  struct Case {
    std::string_view name;
    // Answers, and gives back whether its last write was taken.
    std::function<bool(ResponseWriter&)> handler;
    int status;
    std::vector<int> interim;
    std::string_view body;
    bool closes;
    bool bodyRefused;
  } cases[] = {
      {"a header after the status is dropped",
       [](ResponseWriter& w) {
         w.writeHeader(200);
         w.addHeader("X-Late", "1");
         return w.write("page");
       },
       200,
       {},
       "page",
       false,
       false},
      {"an informational status sends nothing ahead, and the answer goes out as 200",
       [](ResponseWriter& w) {
         w.writeHeader(103);
         return w.write("page");
       },
       200,
       {},
       "page",
       false,
       false},
      {"no body on a 204",
       [](ResponseWriter& w) {
         w.writeHeader(204);
         return w.write("x");
       },
       204,
       {},
       "",
       false,
       true},
      {"no body on a 304",
       [](ResponseWriter& w) {
         w.writeHeader(304);
         return w.write("x");
       },
       304,
       {},
       "",
       false,
       true},
      {"Connection: close ends the connection, written once and by the writer",
       [](ResponseWriter& w) {
         w.addHeader("Connection", "close");
         w.writeHeader(200);
         return w.write("page");
       },
       200,
       {},
       "page",
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    bool lastWrite = true;
    RecordedAnswer got =
        record([&](ResponseWriter& w, const Request&) { lastWrite = c.handler(w); },
               makeRequest("GET", "/"));
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.interim, c.interim);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.closes, c.closes);
    EXPECT_EQ(!lastWrite, c.bodyRefused);
    EXPECT_FALSE(got.header("X-Late"));
    EXPECT_EQ(got.headerCount("Connection"), c.closes ? 1u : 0u);
  }
}

TEST(Recorder, StatusesTheWriterRefusesReachTheTest) {
  for (int status : {0, 99, 101, 1000, 1234}) {
    SCOPED_TRACE(status);
    Handler handler = [status](ResponseWriter& w, const Request&) { w.writeHeader(status); };
    EXPECT_THROW(record(handler, makeRequest("GET", "/")), InvalidStatus);
  }
}
