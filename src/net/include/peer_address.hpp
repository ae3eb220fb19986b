// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

// A connection's peer as accept(2) gave it. Kept from the accept, as the kernel forgets it
// once the peer has reset: the log still names the client a fault was met serving.
struct PeerAddress {
  union {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;  // the dual-stack listener's, IPv4 clients among them as mapped addresses
  } address{};

  // "192.0.2.1:4242" (an IPv4 client of the dual-stack listener too), "[2001:db8::1]:4242",
  // or "unknown peer" for any other kind of address.
  std::string text() const;
};
