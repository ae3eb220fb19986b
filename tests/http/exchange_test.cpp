/*
 * Feeds HTTP/1.x request bytes to an Exchange in memory and checks the answers it writes.
 * Conversation plays the connection: it owns the handler, the scratch space and the bytes not yet
 * used, and calls consume() again and again until the exchange closes, uses nothing or has no
 * input left. Each test parses the collected output into responses and then checks them along with
 * closed(), clientDone() or passes(). The default echo handler writes back the method, path, query
 * and host, so comparing a body also checks how the request was read.
 */
#include "exchange.hpp"

#include <gtest/gtest.h>

#include "client.hpp"

namespace {

class FakePeer final : public PeerInfo {
 public:
  std::string peerAddress() const override { return "192.0.2.1:4242"; }
};

// Drives one connection's protocol in memory, the way a connection does.
class Conversation {
 public:
  // http_ is given handler_, not h, because h has been moved from by then.
  explicit Conversation(Handler h = echo(), ExchangeLimits limits = {})
      : handler_(std::move(h)), http_(handler_, peer_, limits) {}

  // Feeds bytes, keeping what was not consumed for the next feed as a connection would.
  std::string feed(std::string_view bytes) {
    // Bytes left from earlier feeds stay in front, so a request cut in two is whole again once its
    // last part arrives.
    pending_ += bytes;
    std::string all;
    for (;;) {
      // Each pass starts with an empty output, as the connection writes it out in between.
      std::string out;
      auto p = http_.consume(pending_.data(), pending_.size(), out, scratch_);
      all += out;
      pending_.erase(0, p.consumed);
      closed_ = closed_ || p.close;
      // Overwritten by each pass, while closed_ stays set once it is set: this tells only what the
      // last pass reported.
      clientDone_ = p.clientDone;
      // What was left after some was used is offered again at once, as a stream does.
      if (closed_ || p.consumed == 0 || pending_.empty()) break;
      // Counts the repeats, not the first pass: a feed that needs four calls of consume() adds
      // three. The count runs on across feeds.
      ++passes_;
    }
    return all;
  }

  bool closed() const { return closed_; }
  bool clientDone() const { return clientDone_; }
  // Stands for a server that is stopping. Call it before feed(), since the answer and the decision
  // to close are made there.
  void closeAfterCurrent() { http_.closeAfterCurrent(); }
  int passes() const { return passes_; }
  const std::vector<std::string>& seen() const { return seen_; }

  // For "GET /a%20b?x=1" with Host "h:1" the body is "GET /a b ?x=1 @h:1": the path is decoded,
  // the query is not. The question mark and the at sign are written even when query or host is
  // empty.
  static Handler echo() {
    return [](ResponseWriter& w, const Request& r) {
      w.writeHeader(200);
      std::string body = std::string(r.method) + " " + std::string(r.path) + " ?" +
                         std::string(r.query) + " @" + std::string(r.host);
      (void)w.write(body);
    };
  }

 private:
  Handler handler_;
  FakePeer peer_;
  ExchangeScratch scratch_;
  // Must stay below handler_ and peer_: members are built in the order they are declared, and this
  // one is given both.
  Exchange http_;
  std::string pending_;
  bool closed_ = false;
  bool clientDone_ = false;
  int passes_ = 0;
  std::vector<std::string> seen_;
};

}  // namespace

TEST(Exchange, RequestSplitAtEveryByteIsAnsweredOnce) {
  const std::string request = "GET /a%20b?x=1 HTTP/1.1\r\nHost: h:1\r\n\r\n";
  // From 1 to size - 1, so that both parts hold at least one byte. The header ends only with its
  // last byte, so the first part can never be answered.
  for (size_t split = 1; split < request.size(); ++split) {
    SCOPED_TRACE(split);
    Conversation c;
    EXPECT_EQ(c.feed(request.substr(0, split)), "");
    auto responses = parseResponses(c.feed(request.substr(split)));
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].body, "GET /a b ?x=1 @h:1");
  }
}

TEST(Exchange, PipelinedRequestsAnsweredInOrder) {
  Conversation c;
  std::string input;
  for (int i = 0; i < 50; ++i) input += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  // All fifty requests arrive in one feed; the number in each path shows that no answer was lost
  // or moved.
  auto responses = parseResponses(c.feed(input));
  ASSERT_EQ(responses.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(responses[i].body, "GET /" + std::to_string(i) + " ? @h");
  EXPECT_FALSE(c.closed());
}

TEST(Exchange, OutputIsBoundedPerPass) {
  ExchangeLimits limits;
  limits.maxPendingOutput = 1024;
  Conversation c(Conversation::echo(), limits);
  std::string input;
  for (int i = 0; i < 100; ++i) input += "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
  // The limit spreads the answers over more passes but must not lose one.
  EXPECT_EQ(parseResponses(c.feed(input)).size(), 100u);
  // The status line with its line break (17 bytes) and the body (11 bytes) alone make 2,800 bytes
  // for a hundred answers, so 1,024 bytes of pending output cannot hold them and consume() has to
  // be called again.
  EXPECT_GT(c.passes(), 3);
}

TEST(Exchange, BodiesAreReadAndDropped) {
  struct Case {
    std::string_view name;
    std::string request;
  } cases[] = {
      {"content-length", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"},
      {"chunked", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"chunk extensions and trailers",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;name=value\r\nhello\r\n3;x=\"q\"\r\nabc\r\n0;last\r\nX-Trailer: t\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // The second request shows that the body's end was found exactly: one byte too few or too many
    // taken, and GET /b would be misread.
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

TEST(Exchange, LargeBodiesAreAnsweredThenClosed) {
  Conversation big;
  // One byte more than the exact case below. No body byte is sent, so the declared length alone
  // must bring the answer and the close.
  auto r = parseResponses(big.feed("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 262145\r\n\r\n"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, 200);
  EXPECT_EQ(r[0].header("Connection"), "close");
  EXPECT_TRUE(big.closed());

  Conversation chunked;
  std::string out = chunked.feed("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
  // The chunk size is hexadecimal: 10000 is 65,536 bytes. Four chunks make 262,144, and the fifth
  // goes past the size that the exact case below keeps open.
  std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  for (int i = 0; i < 5 && !chunked.closed(); ++i) out += chunked.feed(chunk);
  r = parseResponses(out);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].header("Connection"), "close");
  EXPECT_TRUE(chunked.closed());

  Conversation exact;
  // The body is exactly 262,144 bytes. The request behind it is answered only if the body was read
  // to its end and the connection kept.
  r = parseResponses(exact.feed("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 262144\r\n\r\n" +
                                std::string(262144, 'y') + "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(r.size(), 2u);
  EXPECT_FALSE(exact.closed());
}

TEST(Exchange, ExpectContinueIsAnsweredWithoutWaitingForTheBody) {
  Conversation c;
  auto r = parseResponses(
      c.feed("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n"));
  // A single response means that no interim 100 went out before the 200. The client may now leave
  // the body out, so what comes next could not be told apart, and the connection closes.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, 200);
  EXPECT_EQ(r[0].header("Connection"), "close");
}

TEST(Exchange, KeepAliveFollowsVersionAndConnectionHeader) {
  struct Case {
    std::string_view request;
    bool closes;
    // The header is expected only where the answer departs from its version's default: "close" on
    // 1.1, "keep-alive" on 1.0, and otherwise none.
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

TEST(Exchange, ClosingTellsWhetherTheClientAskedAndWasReadWhole) {
  // Only then may the connection be closed without reading on: anything else the client
  // may still send would make the close a reset that can destroy the answer.
  struct Case {
    std::string_view name, request;
    // clientDone needs both a client that wants the close and a request read whole. With 99999999
    // body bytes outstanding it is false, and so it is when the server is the one that stops.
    bool draining, closes, clientDone;
  } cases[] = {
      {"keep-alive", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, false, false},
      {"asked to close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false, true, true},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", false, true, true},
      {"body read whole",
       "POST / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello",
       false, true, true},
      {"body left unread",
       "POST / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 99999999\r\n\r\n",
       false, true, false},
      {"refused", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: close\r\n\r\n", false,
       true, false},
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

TEST(Exchange, TargetsGiveHostPathAndQuery) {
  // An authority in the target wins over the Host header, a missing path becomes "/", and CONNECT
  // has an empty path, which leaves two spaces in the echo. Dot segments are decoded but not
  // resolved here.
  struct Case {
    std::string_view request, body;
  } cases[] = {
      {"GET http://other:81/p?q HTTP/1.1\r\nHost: h\r\n\r\n", "GET /p ?q @other:81"},
      {"GET http://other HTTP/1.1\r\nHost: h\r\n\r\n", "GET / ? @other"},
      {"CONNECT example.test:443 HTTP/1.1\r\nHost: h\r\n\r\n", "CONNECT  ? @example.test:443"},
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

TEST(Exchange, HandlerFaultEndsOnlyThatRequest) {
  int calls = 0;
  Conversation c([&calls](ResponseWriter& w, const Request& r) {
    ++calls;
    // 50 is no valid status, so this call throws and the two below are not reached for /boom.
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
  // /boom got no answer, so a later one on this connection would be taken for it; closing prevents
  // that.
  EXPECT_TRUE(c.closed());
  // /ok and /boom reached the handler; /after was already in the buffer but was not handed over.
  EXPECT_EQ(calls, 2);
}
