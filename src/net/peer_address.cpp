// SPDX-License-Identifier: Apache-2.0
#include "peer_address.hpp"

#include <arpa/inet.h>

#include <cstdint>

std::string PeerAddress::text() const {
  char text[INET6_ADDRSTRLEN] = {};
  bool bracketed = false;
  std::uint16_t port = 0;
  if (address.any.sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &address.v4.sin_addr, text, sizeof text);
    port = ntohs(address.v4.sin_port);
  } else if (address.any.sa_family == AF_INET6) {
    const sockaddr_in6& a = address.v6;
    port = ntohs(a.sin6_port);
    // The dual-stack listener sees IPv4 clients as mapped addresses; log them as IPv4.
    bracketed = !IN6_IS_ADDR_V4MAPPED(&a.sin6_addr);
    if (bracketed)
      ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    else
      ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof text);
  } else {
    return "unknown peer";
  }
  std::string out;
  if (bracketed) out += '[';
  out += text;
  if (bracketed) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}
