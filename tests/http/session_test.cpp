// SPDX-License-Identifier: Apache-2.0
#include "session.hpp"

#include <gtest/gtest.h>

#include "client.hpp"
#include "conversation.hpp"

TEST(Session, RequestSplitAtEveryByteIsAnsweredOnce) {
  const std::string request = "GET /a%20b?x=1 HTTP/1.1\r\nHost: h:1\r\n\r\n";
  for (size_t split = 1; split < request.size(); ++split) {
    SCOPED_TRACE(split);
    Conversation c;
    EXPECT_EQ(c.feed(request.substr(0, split)), "");
    auto responses = parseResponses(c.feed(request.substr(split)));
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].body, "GET /a b ?x=1 @h:1");
  }
}

TEST(Session, EveryPrefixOfAValidRequestLineWaitsForTheRest) {
  // The request line is judged as it arrives; nothing a whole header would be served for may
  // be refused early, whatever byte it is cut after.
  const std::string_view requests[] = {
      "M-SEARCH * HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET http://h:80/a?b=c#d HTTP/1.0\r\n\r\n",
      "GET /caf\xC3\xA9/~x!$&'()*+,;=:@[] HTTP/1.1\r\nHost: h\r\n\r\n",
      "\r\n\r\nPOST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
  };
  for (std::string_view request : requests) {
    SCOPED_TRACE(std::string(request));
    Conversation c;
    auto responses = parseResponses(c.feedByteByByte(request));
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_NE(responses[0].status, 400);
  }
}

TEST(Session, PipelinedRequestsAnsweredInOrder) {
  Conversation c;
  std::string input;
  for (int i = 0; i < 50; ++i)
    input += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  auto responses = parseResponses(c.feed(input));
  ASSERT_EQ(responses.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(responses[i].body, "GET /" + std::to_string(i) + " ? @h");
  EXPECT_FALSE(c.closed());
}

TEST(Session, OutputIsBoundedPerPass) {
  SessionLimits limits;
  limits.maxPendingOutput = 1024;
  Conversation c(Conversation::echo(), limits);
  std::string input;
  for (int i = 0; i < 100; ++i) input += "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
  EXPECT_EQ(parseResponses(c.feed(input)).size(), 100u);
  EXPECT_GT(c.passes(), 3);
}

TEST(Session, OneCallsAnswersStopAtTheRoomItsMemoryBudgetLeaves) {
  // The room the connection's loop has left may be less than the bound of one call's answers;
  // at least one answer is built whatever it says, so that a connection always moves on.
  struct Case {
    std::string_view name;
    size_t room;
    size_t answersAtMost;
  } cases[] = {
      {"no room", 0, 1},
      {"room for less than one answer", 10, 1},
      {"room for about three", 300, 4},
      {"no budget", SIZE_MAX, 100},
  };
  std::string input;
  for (int i = 0; i < 100; ++i) input += "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    FakePeer peer;
    Handler handler = Conversation::echo();
    Session session(handler, peer);
    SessionScratch scratch;
    scratch.outputRoom = c.room;
    std::string out, data = input;
    Session::Progress p = session.consume(data.data(), data.size(), out, scratch);
    const size_t answers = parseResponses(out).size();
    EXPECT_GE(answers, 1u);
    EXPECT_LE(answers, c.answersAtMost);
    EXPECT_EQ(p.consumed, answers * (input.size() / 100));
  }
}

TEST(Session, BodiesAreReadAndDropped) {
  struct Case {
    std::string_view name;
    std::string request;
  } cases[] = {
      {"content-length", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"},
      {"chunked",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"chunk extensions and trailers",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;name=value\r\nhello\r\n3;x=\"q\"\r\nabc\r\n0;last\r\nX-Trailer: t\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::string both = c.request + "GET /b HTTP/1.1\r\nHost: h\r\n\r\n";
    // Whole, and one byte at a time: the body may span any number of reads.
    for (bool byteByByte : {false, true}) {
      Conversation conv;
      std::string out;
      if (byteByByte)
        for (char ch : both) out += conv.feed(std::string_view(&ch, 1));
      else
        out = conv.feed(both);
      auto responses = parseResponses(out);
      ASSERT_EQ(responses.size(), 2u);
      EXPECT_EQ(responses[0].body, "POST /a ? @h");
      EXPECT_EQ(responses[1].body, "GET /b ? @h");
      EXPECT_FALSE(conv.closed());
    }
  }
}

TEST(Session, LargeBodiesAreAnsweredThenClosed) {
  Conversation big;
  auto r = parseResponses(big.feed("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 262145\r\n\r\n"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, 200);
  EXPECT_EQ(r[0].header("Connection"), "close");
  EXPECT_TRUE(big.closed());

  Conversation chunked;
  std::string out =
      chunked.feed("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  for (int i = 0; i < 5 && !chunked.closed(); ++i) out += chunked.feed(chunk);
  r = parseResponses(out);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].header("Connection"), "close");
  EXPECT_TRUE(chunked.closed());

  Conversation exact;
  r = parseResponses(exact.feed("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 262144\r\n\r\n" +
                                std::string(262144, 'y') + "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(r.size(), 2u);
  EXPECT_FALSE(exact.closed());
}

TEST(Session, ExpectContinueIsAnsweredWithoutWaitingForTheBody) {
  Conversation c;
  auto r = parseResponses(
      c.feed("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, 200);
  EXPECT_EQ(r[0].header("Connection"), "close");
}

TEST(Session, KeepAliveFollowsVersionAndConnectionHeader) {
  struct Case {
    std::string_view request;
    bool closes;
    std::optional<std::string_view> connection;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, std::nullopt},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", true, "close"},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Close\r\n\r\n", true, "close"},
      {"GET / HTTP/1.0\r\n\r\n", true, std::nullopt},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "keep-alive"},
      {"GET / HTTP/1.2\r\nHost: h\r\n\r\n", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.request));
    Conversation conv;
    auto r = parseResponses(conv.feed(c.request));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 200);
    EXPECT_EQ(conv.closed(), c.closes);
    EXPECT_EQ(r[0].header("Connection"), c.connection);
  }
}

TEST(Session, ClosingTellsWhetherTheClientAskedAndWasReadWhole) {
  // Only then may the connection be closed without reading on: anything else the client
  // may still send would make the close a reset that can destroy the answer.
  struct Case {
    std::string_view name, request;
    bool draining, closes, clientDone;
  } cases[] = {
      {"keep-alive", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, false, false},
      {"asked to close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false, true,
       true},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", false, true, true},
      {"body read whole",
       "POST / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello", false,
       true, true},
      {"body left unread",
       "POST / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 99999999\r\n\r\n", false,
       true, false},
      {"refused", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: close\r\n\r\n", false, true,
       false},
      {"server stopping", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Conversation conv;
    if (c.draining) conv.closeAfterCurrent();
    ASSERT_EQ(parseResponses(conv.feed(c.request)).size(), 1u);
    EXPECT_EQ(conv.closed(), c.closes);
    EXPECT_EQ(conv.clientDone(), c.clientDone);
  }
}

TEST(Session, TargetsGiveHostPathAndQuery) {
  struct Case {
    std::string_view request, body;
  } cases[] = {
      {"GET http://other:81/p?q HTTP/1.1\r\nHost: h\r\n\r\n", "GET /p ?q @other:81"},
      {"GET http://other HTTP/1.1\r\nHost: h\r\n\r\n", "GET / ? @other"},
      {"GET /%2e%2e/x HTTP/1.1\r\nHost: h\r\n\r\n", "GET /../x ? @h"},
      {"GET / HTTP/1.0\r\n\r\n", "GET / ? @"},
      {"\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", "GET / ? @h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.request));
    Conversation conv;
    auto r = parseResponses(conv.feed(c.request));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].body, c.body);
  }
}

TEST(Session, HandlerFaultEndsOnlyThatRequest) {
  int calls = 0;
  Conversation c([&calls](ResponseWriter& w, const Request& r) {
    ++calls;
    if (r.path == "/boom") w.writeHeader(50);
    w.writeHeader(200);
    (void)w.write("ok");
  });
  std::string out = c.feed(
      "GET /ok HTTP/1.1\r\nHost: h\r\n\r\nGET /boom HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
  auto r = parseResponses(out);
  ASSERT_EQ(r.size(), 1u) << "the earlier answer still goes out, nothing after the fault";
  EXPECT_EQ(r[0].body, "ok");
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(calls, 2);
}

TEST(Session, InputThatCannotBecomeValidIsRefusedAtOnce) {
  // Each input stops right after the byte that decides it: waiting for more could only end
  // in the same refusal, after the deadline, with the connection held meanwhile.
  const std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string_view name;
    std::string input;
  } cases[] = {
      {"fold in a header still arriving", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b"},
      {"fold of an empty field in a header still arriving", "GET / HTTP/1.1\r\nX:\r\n\t"},
      {"bare CR in a header still arriving", "GET / HTTP/1.1\r\nHost: h\rX"},
      // RFC 9112 §3: a request line is a token, a space, a target without controls, a space,
      // HTTP/d.d and CRLF; a byte outside that shape can never be completed into one.
      {"TLS ClientHello", std::string("\x16\x03\x01\x02\x00\x01", 6)},
      {"junk without a line break", std::string("\x00\x01 junk", 7)},
      {"space before the method", " GET"},
      {"tab after the method", "GET\t"},
      {"control byte in a target still arriving", "GET /a\x01"},
      {"line end inside the target", "GET /a\r"},
      {"version that is not HTTP", "GET / XTTP"},
      {"version in lower case", "GET / http"},
      {"version with a third digit", "GET / HTTP/1.10"},
      {"version with a space after it", "GET / HTTP/1.1 "},
      {"bare CR before the request line", "\rG"},
      {"bare CR after an empty line", "\r\n\rX"},
      {"chunk data followed by other than CR", chunked + "5\r\nhelloX"},
      {"chunk data followed by CR and other than LF", chunked + "5\r\nhello\rX"},
      {"chunk size that is not hexadecimal", chunked + "z"},
      {"chunk size ended by a bare LF", chunked + "5\n"},
      {"chunk size ended by a bare CR", chunked + "5\rX"},
      {"white space after a chunk size, then other than ';'", chunked + "5 x"},
      {"chunk extension name that is not a token", chunked + "5;\""},
      {"chunk extension value that is not a token", chunked + "5;n=@"},
      {"chunk size beyond 64 bits", chunked + "10000000000000000"},
      {"chunk line over the header limit", chunked + "5;n=" + std::string(70000, 'v')},
      {"trailer line starting with white space", chunked + "0\r\n "},
      {"trailer name that is not a token", chunked + "0\r\nX("},
      {"trailers ended by CR and other than LF", chunked + "0\r\n\rX"},
      {"trailer section over the header limit", chunked + "0\r\nX: " + std::string(70000, 'v')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    for (bool byteByByte : {false, true}) {
      Conversation conv;
      std::string out = byteByByte ? conv.feedByteByByte(c.input) : conv.feed(c.input);
      auto r = parseResponses(out);
      EXPECT_EQ(r.size(), 1u) << "answered without waiting for more";
      if (r.size() != 1u) continue;
      EXPECT_EQ(r[0].status, 400);
      EXPECT_EQ(r[0].header("Connection"), "close");
      EXPECT_TRUE(conv.closed());
      EXPECT_EQ(conv.handled(), 0);
    }
  }
}

TEST(Session, HeaderFieldsAreCheckedBeforeTheVersion) {
  // A malformed header is a 400 whatever version it claims; only a well-formed one from a
  // version we do not speak is a 505.
  struct Case {
    std::string_view name, request;
    int status;
  } cases[] = {
      {"HTTP/2.0, well-formed", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
      {"HTTP/2.0 with a fold", "GET / HTTP/2.0\r\nHost: h\r\nX: a\r\n b\r\n\r\n", 400},
      {"HTTP/2.0 with a bad Host", "GET / HTTP/2.0\r\nHost: a:b:c\r\n\r\n", 400},
      {"HTTP/2.0 with two Hosts", "GET / HTTP/2.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"HTTP/2.0 with a malformed field", "GET / HTTP/2.0\r\nHost: h\r\nNoColon\r\n\r\n", 400},
      {"HTTP/0.9 with a bad Host", "GET / HTTP/0.9\r\nHost: [x]\r\n\r\n", 400},
      {"HTTP/0.9, well-formed", "GET / HTTP/0.9\r\nHost: h\r\n\r\n", 505},
      {"HTTP/3.0, well-formed", "GET / HTTP/3.0\r\nHost: h\r\n\r\n", 505},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Whole, and cut after every byte: the rest of a header cut short is read with the bytes
    // that came before it, as they came.
    for (size_t split = 0; split < c.request.size(); ++split) {
      SCOPED_TRACE(split);
      Conversation conv;
      std::string out = conv.feed(c.request.substr(0, split));
      out += conv.feed(c.request.substr(split));
      auto r = parseResponses(out);
      EXPECT_EQ(r.size(), 1u);
      if (r.size() != 1u) continue;
      EXPECT_EQ(r[0].status, c.status);
      EXPECT_TRUE(conv.closed());
    }
  }
}

TEST(Session, ATargetGivesTheSameRequestWithAndWithoutABody) {
  // What the handler is given of a request is the same whether a body follows its header,
  // and whether that body comes in the same read or later ones.
  struct Seen {
    std::string method, target, path, query, host;
    int version = 0;
    bool pathIsClean = false;
    size_t headers = 0;
    bool operator==(const Seen&) const = default;
  };
  struct Case {
    std::string_view target;
    bool clean;
  } cases[] = {
      {"/", true},       {"/a/b", true},     {"/a//b", false},
      {"/a%20b", false}, {"/p?q=1", false},  {"http://other/p", false},
      {"/a/./b", false}, {"/a/../b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target));
    std::vector<Seen> seen;
    Conversation conv([&seen](ResponseWriter& w, const Request& r) {
      seen.push_back({std::string(r.method), std::string(r.target), std::string(r.path),
                      std::string(r.query), std::string(r.host), r.version, r.pathIsClean,
                      r.headers.size()});
      w.writeHeader(200);
    });
    const std::string line = "GET " + std::string(c.target) + " HTTP/1.1\r\nHost: h\r\n";
    conv.feed(line + "X: 1\r\n\r\n");
    conv.feed(line + "Content-Length: 3\r\n\r\nabc");
    conv.feed(line + "Content-Length: 3\r\n\r\na");
    conv.feed("bc");
    conv.feed(line + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].pathIsClean, c.clean);
    for (size_t i = 1; i < seen.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(seen[i], seen[0]);
    }
  }
}

TEST(Session, EachInputLeavesOnePhaseAndOneEnding) {
  // What the connection starts its clocks from, and how it ends, after each step: bytes fed
  // (each string one call, with what a call leaves offered again ahead of the next), the
  // server stopping, or its memory running short.
  using Phase = Session::Phase;
  using Ending = Session::Ending;
  enum class Then { Nothing, Stop, StopDuringBody, MemoryShort };
  struct Step {
    std::string_view bytes;
    Phase phase;
    Ending ending;
  };
  struct Case {
    std::string_view name;
    std::vector<Step> steps;
    Then then = Then::Nothing;
    Phase finalPhase = Phase::Idle;
    Ending finalEnding = Ending::KeepOpen;
  } cases[] = {
      {"a whole request", {{"GET / HTTP/1.1\r\nHost: h\r\n\r\n", Phase::Idle, Ending::KeepOpen}}},
      {"blank lines, then a request",
       {{"\r\n\r\n", Phase::BlankLines, Ending::KeepOpen},
        {"\r", Phase::BlankLines, Ending::KeepOpen},
        {"\nGET / HTTP/1.1\r\n", Phase::Header, Ending::KeepOpen},
        {"Host: h\r\n\r\n", Phase::Idle, Ending::KeepOpen}}},
      {"a header in pieces",
       {{"GE", Phase::Header, Ending::KeepOpen},
        {"T / HTTP/1.1\r\nHost: h\r\n", Phase::Header, Ending::KeepOpen},
        {"\r\n", Phase::Idle, Ending::KeepOpen}}},
      {"a body in pieces",
       {{"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab", Phase::Body,
         Ending::KeepOpen},
        {"c", Phase::Body, Ending::KeepOpen},
        {"d", Phase::Idle, Ending::KeepOpen}}},
      {"the client asks for the close",
       {{"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", Phase::Closing, Ending::Close}}},
      {"the client asks for the close and sends more",
       {{"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\nGET", Phase::Closing,
         Ending::Linger}}},
      {"HTTP/1.0", {{"GET / HTTP/1.0\r\n\r\n", Phase::Closing, Ending::Close}}},
      {"a refused header",
       {{"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", Phase::Closing, Ending::Linger}}},
      {"a refused request line", {{"GET\x01", Phase::Closing, Ending::Linger}}},
      {"a body too large to read",
       {{"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999\r\n\r\n", Phase::Closing,
         Ending::Linger}}},
      {"stopping between requests",
       {{"GET / HTTP/1.1\r\nHost: h\r\n\r\n", Phase::Idle, Ending::KeepOpen}},
       Then::Stop,
       Phase::Closing,
       Ending::Linger},
      {"stopping while a body arrives",
       {{"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab", Phase::Body,
         Ending::KeepOpen}},
       Then::StopDuringBody,
       Phase::Closing,
       Ending::Linger},
      {"memory short while a header arrives",
       {{"GET / HTTP/1.1\r\n", Phase::Header, Ending::KeepOpen}},
       Then::MemoryShort,
       Phase::Closing,
       Ending::Linger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    FakePeer peer;
    SessionScratch scratch;
    Handler handler = Conversation::echo();
    Session session(handler, peer);
    std::string pending, out;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(std::string(step.bytes));
      pending += step.bytes;
      Session::Progress p = session.consume(pending.data(), pending.size(), out, scratch);
      pending.erase(0, p.consumed);
      EXPECT_EQ(p.phase, step.phase);
      EXPECT_EQ(p.ending, step.ending);
      EXPECT_EQ(session.phase(), step.phase);
      EXPECT_EQ(session.ending(), step.ending);
    }
    switch (c.then) {
      case Then::Nothing:
        continue;
      case Then::Stop: {
        session.closeAfterCurrent();
        const std::string next = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
        pending += next;
        session.consume(pending.data(), pending.size(), out, scratch);
        break;
      }
      case Then::StopDuringBody:
        session.closeAfterCurrent();
        session.answerBeforeBodyEnds(out, scratch);
        break;
      case Then::MemoryShort:
        session.answerHeaderTooLarge(out, scratch);
        EXPECT_NE(out.find(" 431 "), std::string::npos);
        break;
    }
    EXPECT_EQ(session.phase(), c.finalPhase);
    EXPECT_EQ(session.ending(), c.finalEnding);
  }
}
