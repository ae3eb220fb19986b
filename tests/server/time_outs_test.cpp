// SPDX-License-Identifier: Apache-2.0
// How a connection ends when its client runs out of time.
#include <gtest/gtest.h>

#include <thread>

#include "client.hpp"
#include "test_server.hpp"

TEST(TimeOuts, AConnectionAbandonedWithBytesQueuedIsResetAndOtherwiseClosed) {
  // A close would leave what the client never took with the kernel, which keeps an orphaned
  // socket and its bytes for minutes; a reset frees them. With nothing queued, the close
  // stays an ordinary one.
  ServerOptions o = TestServer::defaultOptions();
  o.headerTimeout = 300ms;
  o.idleTimeout = 400ms;
  o.stream.writeTimeout = 300ms;
  TestServer server(o, [](ResponseWriter& w, const Request& r) {
    w.writeHeader(200);
    (void)w.write(std::string(r.path == "/big" ? 4 << 20 : 16, 'b'));
  });
  struct Case {
    std::string_view name, request;
    int receiveBuffer;
    bool reset;
  } cases[] = {
      {"a write that makes no progress", "GET /big HTTP/1.1\r\nHost: h\r\n\r\n", 4096, true},
      {"idle after an answer the kernel delivered", "GET /x HTTP/1.1\r\nHost: h\r\n\r\n", 0, false},
      {"a header that never ends", "GET / HTTP/1.1\r\nHost", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Client client(server.port(), "127.0.0.1", c.receiveBuffer);
    client.send(c.request);
    // Reading nothing until every limit has passed and the deadlines were swept.
    std::this_thread::sleep_for(1500ms);
    Client::Ending end = client.readToEnd(3s);
    EXPECT_TRUE(end.closed);
    EXPECT_EQ(end.reset, c.reset) << end.data.size() << " bytes came first";
  }
}
