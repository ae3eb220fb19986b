// SPDX-License-Identifier: Apache-2.0
// The epoll backend's reading of a stream's events: one of the loop's workings, included by
// the private path this test adds, as nothing above the transport can.
#include "epoll_poller.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

TEST(EpollPoller, EventsSayWhatAStreamMayDo) {
  struct Case {
    std::string_view name;
    std::uint32_t events;
    bool mayRead, peerEnded, mayWrite;
  } cases[] = {
      {"input", EPOLLIN, true, false, false},
      {"room to write", EPOLLOUT, false, false, true},
      {"input and the peer's end", EPOLLIN | EPOLLRDHUP, true, true, false},
      {"hang-up", EPOLLHUP, true, true, true},
      {"error", EPOLLERR, true, false, true},
      {"nothing", 0, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(EpollPoller::mayRead(c.events), c.mayRead);
    EXPECT_EQ(EpollPoller::peerEnded(c.events), c.peerEnded);
    EXPECT_EQ(EpollPoller::mayWrite(c.events), c.mayWrite);
  }
}

TEST(EpollPoller, AStreamIsReportedWithItsTagEdgeTriggered) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  EpollPoller poller;
  ASSERT_TRUE(poller.open());
  int tag = 0;
  ASSERT_TRUE(poller.watchStream(pair[0], &tag, false, false));
  EpollPoller::Event events[4];
  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  ASSERT_EQ(poller.wait(events, 4, 1000), 1);
  EXPECT_EQ(EpollPoller::tag(events[0]), &tag);
  EXPECT_TRUE(EpollPoller::mayRead(EpollPoller::events(events[0])));
  // Edge-triggered: the input left unread is not reported again.
  EXPECT_EQ(poller.wait(events, 4, 0), 0);
  // Watching writes too changes the registration in place, and reports room to write.
  ASSERT_TRUE(poller.watchStream(pair[0], &tag, true, true));
  ASSERT_EQ(poller.wait(events, 4, 1000), 1);
  EXPECT_TRUE(EpollPoller::mayWrite(EpollPoller::events(events[0])));
  ::close(pair[0]);
  ::close(pair[1]);
}
