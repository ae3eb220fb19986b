// SPDX-License-Identifier: Apache-2.0
// The request shapes of smuggling_cases.hpp through a session in memory, whole and one byte
// per read: each is refused and closed, or served with its body framed exactly as the row says.
#include <gtest/gtest.h>

#include "client.hpp"
#include "conversation.hpp"
#include "smuggling_cases.hpp"

TEST(Smuggling, EachShapeIsRefusedOrFramedAsStated) {
  for (const SmugglingCase& c : smugglingCases()) {
    SCOPED_TRACE(std::string(c.name));
    if (c.refusal == 0 && c.request.size() - headerEnd(c.request) != c.bodyLength) {
      ADD_FAILURE() << "the row's body is not the stated length";
      continue;
    }
    for (bool byteByByte : {false, true}) {
      SCOPED_TRACE(byteByByte ? "one byte per read" : "in one read");
      Conversation conv;
      // The probe follows with no gap, so a body framed even one byte short or long would spoil
      // the second answer.
      std::string input = c.request + std::string(kProbe);
      std::string out = byteByByte ? conv.feedByteByByte(input) : conv.feed(input);
      auto r = parseResponses(out);
      if (c.refusal != 0) {
        EXPECT_EQ(r.size(), 1u) << out;
        // The guard keeps r[0] valid, and continue rather than a fatal assertion lets the
        // remaining rows run.
        if (r.size() != 1u) continue;
        EXPECT_EQ(r[0].status, c.refusal);
        EXPECT_EQ(r[0].header("Connection"), "close");
        EXPECT_TRUE(conv.closed());
        EXPECT_EQ(conv.handled(), 0) << "a refused request reaches no handler";
        continue;
      }
      EXPECT_GE(r.size(), 1u) << out;
      if (r.empty()) continue;
      EXPECT_EQ(r[0].status, 200);
      EXPECT_TRUE(r[0].body.ends_with(" @" + std::string(c.host))) << r[0].body;
      if (c.closes) {
        EXPECT_EQ(r.size(), 1u);
        EXPECT_TRUE(conv.closed());
        // Fed whole, the probe is already waiting when the connection ends, so exactly its bytes
        // must remain unread.
        if (!byteByByte) {
          EXPECT_EQ(conv.pending(), kProbe.size()) << "the body was read whole";
        }
        EXPECT_EQ(conv.handled(), 1);
        continue;
      }
      EXPECT_EQ(r.size(), 2u) << out;
      if (r.size() != 2u) continue;
      EXPECT_EQ(r[1].body, "GET /probe ? @p") << "what follows the body is a request of its own";
      EXPECT_FALSE(conv.closed());
      EXPECT_EQ(conv.handled(), 2);
    }
  }
}
