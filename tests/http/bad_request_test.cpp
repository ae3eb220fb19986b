// SPDX-License-Identifier: Apache-2.0
// Requests the HTTP layer refuses: each gets its short plain-text answer, the connection is
// closed, and the handler never sees it.
#include <gtest/gtest.h>

#include <atomic>

#include "client.hpp"
#include "smuggling_cases.hpp"
#include "test_server.hpp"

using namespace std::string_literals;

namespace {

// Sends raw request bytes to an in-process server and checks the refusal from the client's side:
// status, headers, body and the close that follows. The tables pair each request with its expected
// status, and a fresh connection per case keeps one refusal from affecting the next. Further tests
// compare HEAD refusals with their GET twins, send far more input than the server wants, and
// append a probe request to smuggling shapes to see where the server thinks the first request
// ended.
struct Case {
  std::string_view name;
  std::string request;
  int status;
};

std::vector<Case> badRequests() {
  return {
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"missing target", "GET  HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"lowercase version", "GET / http/1.1\r\nHost: h\r\n\r\n", 400},
      {"whitespace before colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400},
      {"field without colon", "GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n", 400},
      {"bare CR in field", "GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", 400},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: h\n\n", 400},
      {"obsolete line folding", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n", 400},
      {"NUL in field value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n"s, 400},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"Host with a space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"Host with a slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"Host with non-ASCII", "GET / HTTP/1.1\r\nHost: caf\xC3\xA9\r\n\r\n", 400},
      {"Content-Length and Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"Transfer-Encoding and Content-Length",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       400},
      {"gzip coding with Content-Length",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n", 400},
      {"conflicting Content-Length",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
      {"negative Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", 400},
      {"Content-Length with letters", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1x\r\n\r\n",
       400},
      {"huge Content-Length",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
      {"bad chunk size",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       400},
      {"chunk without its CRLF",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhelloX\r\n0\r\n\r\n",
       400},
      {"invalid percent-escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"truncated percent-escape", "GET /a%4 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"control byte in target",
       "GET /a\x01"
       "b HTTP/1.1\r\nHost: h\r\n\r\n",
       400},
      {"DEL in target", "GET /a\x7f HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"authority-form without CONNECT", "GET example.test:80 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"absolute-form with userinfo", "GET http://u@h/ HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"absolute-form with a bad authority", "GET http://a\"b/ HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"unsupported coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"coding before chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      // Any 2xx to CONNECT opens a tunnel through the proxies on the way.
      {"CONNECT in authority form", "CONNECT h3:443 HTTP/1.1\r\nHost: h3:443\r\n\r\n", 501},
      {"CONNECT with a path", "CONNECT /x HTTP/1.1\r\nHost: h\r\n\r\n", 501},
      {"CONNECT over HTTP/1.0", "CONNECT h3:443 HTTP/1.0\r\n\r\n", 501},
      {"CONNECT with a body",
       "CONNECT h3:443 HTTP/1.1\r\nHost: h3\r\nContent-Length: 5\r\n\r\nhello", 501},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
      {"HTTP/0.9 version", "GET / HTTP/0.9\r\nHost: h\r\n\r\n", 505},
      {"HTTP/3.1", "GET / HTTP/3.1\r\nHost: h\r\n\r\n", 505},
      {"header over 64 KiB",
       "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      // Bytes that can never begin a request line are refused as they arrive, without
      // waiting for a line break that may never come.
      {"TLS ClientHello, unfinished",
       std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), 400},
      {"bare CR before the request line", "\rGET / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      // A line that cannot be a field line is refused as it comes, as the request line is.
      {"a field line with no name, unfinished", "GET / HTTP/1.1\r\n:\r\nX: y\r\n", 400},
      {"a space before a colon, unfinished", "GET / HTTP/1.1\r\nHost : h\r\n", 400},
      {"a field name cut by a slash, unfinished", "GET / HTTP/1.1\r\nHost: h\r\nX/Y", 400},
      {"a NUL in a value, unfinished", "GET / HTTP/1.1\r\nHost: h\r\nX: a\0b"s, 400},
      {"header over 64 KiB, unfinished",
       "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(70000, 'a'), 431},
  };
}

}  // namespace

TEST(BadRequests, EachShapeIsRefusedAndClosed) {
  // Atomic because the handler may run on a server thread while the test thread reads the count.
  std::atomic<int> handled{0};
  TestServer server(TestServer::defaultOptions(), [&handled](ResponseWriter& w, const Request&) {
    ++handled;
    // A request that slipped through would be answered 200, so the status check would name the
    // failing case as well as the final count.
    w.writeHeader(200);
    (void)w.write("handled");
  });
  for (const Case& c : badRequests()) {
    SCOPED_TRACE(std::string(c.name));
    Client client(server.port());
    client.send(c.request);
    RawResponse r = client.readResponse();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    // The body must open with the status and a space, "400 " for instance; the wording after it is
    // left free.
    EXPECT_EQ(r.body.rfind(std::to_string(c.status) + " ", 0), 0u) << r.body;
    EXPECT_TRUE(client.waitForClose(3s)) << "the connection is closed";
  }
  // Checked after the whole table, so a single handled request among all the cases fails it.
  EXPECT_EQ(handled.load(), 0) << "nothing from a bad request reaches a handler";
}

TEST(BadRequests, ARefusedHeadGetsTheHeaderWithoutItsContent) {
  // RFC 9110 §9.3.2: no answer to HEAD has content, a refusal's included, wherever in the
  // request the refusal is decided: the header as GET would get it, and then the close.
  struct Case {
    std::string_view name;
    std::string request;
    int status;
  } cases[] = {
      {"without Host", "HEAD / HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "HEAD / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"field without colon", "HEAD / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n", 400},
      {"invalid percent-escape", "HEAD /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"unsupported coding", "HEAD / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"bad chunk size",
       "HEAD / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       400},
      {"HTTP/2.0", "HEAD / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
      {"header over 64 KiB",
       "HEAD / HTTP/1.1\r\nHost: h\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"header over 64 KiB, unfinished",
       "HEAD / HTTP/1.1\r\nHost: h\r\nX: " + std::string(70000, 'a'), 431},
  };
  TestServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::string answers[2];
    // Each case runs twice, first as written and then as GET, which gives a reference answer from
    // the same server.
    for (int asGet = 0; asGet < 2; ++asGet) {
      Client client(server.port());
      // Dropping the four letters of "HEAD" leaves the space and the rest untouched, so the two
      // requests differ only in their method.
      client.send(asGet ? "GET" + c.request.substr(4) : c.request);
      // Collects the raw bytes until the close instead of parsing one response, so any content
      // wrongly sent after a HEAD header is kept for the check below.
      Client::Ending end = client.readToEnd(3s);
      EXPECT_TRUE(end.closed);
      answers[asGet] = end.data;
    }
    RawResponse head, get;
    // The parser is told that this answer has no body, so it stops after the header. Any byte
    // beyond that makes the consumed length smaller than the total.
    ASSERT_EQ(parseResponse(answers[0], true, head), answers[0].size()) << "nothing after it";
    ASSERT_EQ(parseResponse(answers[1], false, get), answers[1].size());
    EXPECT_EQ(head.status, c.status);
    // The length announced to HEAD is that of the body GET received, although HEAD got none of it.
    EXPECT_EQ(head.header("Content-Length"), get.header("Content-Length"));
    // Without a real body in the GET answer, the comparison would prove nothing about omitted
    // content.
    EXPECT_FALSE(get.body.empty());
  }
}

// The first two requests lack Host and are refused while most of their bytes are still to come.
// The other two are well formed, with bodies of exactly the declared length (600 * 1024 and 4 *
// 1024 * 1024), and must still get 200.
TEST(BadRequests, AnswerArrivesEvenWhenTheClientKeepsSending) {
  // The client's unread input must not turn the close into a reset that loses the answer: a
  // proxy in front writes all of a request, body and all, before it reads the answer, here
  // the 400 of a refusal or the answer given before a body too large to read.
  struct Case {
    std::string_view name;
    std::string request;
    int status;
  } cases[] = {
      {"refused, then 200 KB", "GET / HTTP/1.1\r\n\r\n" + std::string(200000, 'x'), 400},
      {"refused, then 2 MB", "GET / HTTP/1.1\r\n\r\n" + std::string(2000000, 'x'), 400},
      {"a body of 600 KB",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 614400\r\n\r\n" + std::string(614400, 'x'),
       200},
      {"a body of 4 MB",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4194304\r\n\r\n" + std::string(4194304, 'x'),
       200},
  };
  TestServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Client client(server.port());
    // Everything is written before anything is read, as the proxy would do. If the server stopped
    // reading and closed at once, this write would fail or the answer could be lost.
    ASSERT_TRUE(client.sendAll(c.request)) << "the server stopped taking the request";
    RawResponse r = client.readResponse();
    EXPECT_EQ(r.status, c.status);
    // The close is announced even with the 200 answers, so a client knows not to reuse the
    // connection.
    EXPECT_EQ(r.header("Connection"), "close");
  }
}

TEST(BadRequests, ExpectWithItsBodySentIsReadAndTheNextRequestServed) {
  // RFC 9110 §10.1.1: a client may send the body without waiting for the 100. A body that is
  // all here with its header is read as it would be without Expect, and what follows it is a
  // request of its own; one that is not is answered at once, and the connection closed.
  struct Case {
    std::string_view name;
    std::string request;
  } cases[] = {
      {"Expect, then Content-Length",
       "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello"},
      {"Content-Length, then Expect in capitals",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-Continue\r\n\r\nhello"},
      {"an empty body", "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n"},
  };
  TestServer server(TestServer::defaultOptions(), [](ResponseWriter& w, const Request& r) {
    w.writeHeader(200);
    (void)w.write(std::string(r.method) + " " + std::string(r.path));
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Client client(server.port());
    client.send(c.request + std::string(kProbe));
    auto r = client.readResponses(2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, 200);
    EXPECT_EQ(r[0].body, "POST /");
    EXPECT_FALSE(r[0].header("Connection"));
    EXPECT_EQ(r[1].body, "GET /probe");
  }
}

TEST(Smuggling, EachShapeOverASocket) {
  // The same table as in memory, through the real server: a refused shape ends its
  // connection, a served one leaves the next request to be answered as itself.
  TestServer server(TestServer::defaultOptions(), [](ResponseWriter& w, const Request& r) {
    // Echoing path and host shows how the server split the bytes: a probe swallowed by the
    // previous body, or a wrongly chosen host, changes the text.
    w.writeHeader(200);
    (void)w.write(std::string(r.path) + " @" + std::string(r.host));
  });
  for (const SmugglingCase& c : smugglingCases()) {
    SCOPED_TRACE(std::string(c.name));
    Client client(server.port());
    // The probe travels in the same send as the shape, so the server finds it directly behind the
    // first request, where a wrong message length would do its harm.
    client.send(c.request + std::string(kProbe));
    // Zero marks a shape that is served; any other value is the status it must be refused with.
    // After a refusal the probe must stay unanswered, because the connection ends.
    if (c.refusal != 0) {
      RawResponse r = client.readResponse();
      EXPECT_EQ(r.status, c.refusal);
      EXPECT_EQ(r.header("Connection"), "close");
      EXPECT_TRUE(client.waitForClose(3s));
      continue;
    }
    // A served shape that closes the connection yields one answer and the probe none; otherwise
    // both are answered.
    auto r = client.readResponses(c.closes ? 1 : 2);
    EXPECT_EQ(r.size(), c.closes ? 1u : 2u);
    // The expectation above doesn't stop the test, so this guards the indexing below when answers
    // are missing.
    if (r.size() != (c.closes ? 1u : 2u)) continue;
    // The host must be the one the table names, which matters where a request could supply more
    // than one.
    EXPECT_EQ(r[0].body, "/ @" + std::string(c.host));
    if (c.closes) {
      EXPECT_TRUE(client.waitForClose(3s));
    } else {
      // The probe came through whole, with its own path and host, so no byte of the first request
      // leaked into it.
      EXPECT_EQ(r[1].body, "/probe @p");
    }
  }
}

TEST(BadRequests, TheAnswerNamesWhatWasWrongInTheRequest) {
  // The text after the reason phrase is for the client: it says what the request got wrong,
  // in the request's terms, never a word the parser uses for its own state.
  struct Case {
    std::string_view name;
    std::string request;
    std::string_view body;
  } cases[] = {
      {"a version of one letter", "GET / H\r\n\r\n", "400 Bad Request: bad version\n"},
      {"a version cut short", "GET / HTTP/1\r\n\r\n", "400 Bad Request: bad version\n"},
      {"a lower-case version", "GET / http/1.1\r\nHost: h\r\n\r\n",
       "400 Bad Request: bad version\n"},
      {"a field with no name", "GET / HTTP/1.1\r\nHost: h\r\n: v\r\n\r\n",
       "400 Bad Request: bad field\n"},
      {"a field with no name, before the blank line", "GET / HTTP/1.1\r\nHost: h\r\n: v\r\n",
       "400 Bad Request: bad field\n"},
      {"a NUL in a value, before the blank line", "GET / HTTP/1.1\r\nHost: h\r\nX: a\0"s,
       "400 Bad Request: bad value\n"},
      {"a bare LF after a bad field line", "GET / HTTP/1.1\r\nX/Y: a\nZ: b\r\n",
       "400 Bad Request: bare CR or LF\n"},
  };
  TestServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Client client(server.port());
    client.send(c.request);
    RawResponse r = client.readResponse();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.body);
    EXPECT_TRUE(client.waitForClose(3s));
  }
}
