#include "connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "event_loop.hpp"
#include "server.hpp"

Connection::Connection(int fd, const ConnectionContext& context, unsigned loopIndex)
    : Stream(fd),
      context_(context),
      scratch_(&context.scratch[loopIndex]),
      exchange_(*context.handler, *this, context.options->limits) {
  setDeadline(Clock::now() + context.options->headerTimeout);
}

size_t Connection::onInput(char* data, size_t size) {
  std::string& out = scratch_->output;
  out.clear();
  Exchange::Progress p = exchange_.consume(data, size, out, scratch_->exchange);
  holdAlso(exchange_.heldBytes());
  keepTime(p);
  if (p.close) {
    // Closing at once is safe only if the client asked for it and sent nothing past the
    // request it was answered for (RFC 9112 §9.6); anything else gets the lingering close.
    bool clientDone = p.clientDone && p.consumed == size;
    send(out, clientDone ? After::Close : After::Linger);
  } else if (!out.empty()) {
    send(out);
  } else if (draining_ && !p.inRequest) {
    finish(After::Linger);
  }
  return p.consumed;
}

void Connection::keepTime(const Exchange::Progress& p) {
  const ServerOptions& o = *context_.options;
  auto now = Clock::now();
  if (!p.inRequest) {
    setDeadline(now + o.idleTimeout);
  } else if (p.inBody) {
    // Each read of a body must follow the last within the header time-out, and the whole
    // body must come within its own, so that a trickle cannot hold the connection.
    if (!wasInBody_) bodyDeadline_ = now + o.bodyTimeout;
    setDeadline(std::min(now + o.headerTimeout, bodyDeadline_));
  } else if (!wasInRequest_) {
    setDeadline(now + o.headerTimeout);
  }
  wasInRequest_ = p.inRequest;
  wasInBody_ = p.inBody;
}

void Connection::onPeerClosed() {
  // The client will send nothing more: a request it left unfinished never will be, and
  // once the answers are out there is nobody to serve.
  if (exchange_.inRequest()) return close();
  finish(After::Close);
}

void Connection::onDeadline() { abandon(); }

void Connection::onDrain() {
  draining_ = true;
  exchange_.closeAfterCurrent();
  // Only answers in flight are waited for: an answer on its way out, or owed to a header
  // that came whole. Part of a header, or input not used yet, is owed nothing, and waiting
  // for the rest of it would keep the port closed for as long as the client cares to take.
  if (phase() != Phase::Reading || exchange_.inBody()) return;
  // Input may be on its way even so; the stream then lingers rather than reset it.
  if (idle() && !exchange_.inRequest()) return finish(After::Close);
  close();
}

void Connection::onSent() {
  if (draining_ && idle() && !exchange_.inRequest()) return finish(After::Linger);
  // A slow reader may have taken longer than the time the next request had: that time
  // starts now.
  const ServerOptions& o = *context_.options;
  setDeadline(Clock::now() + (exchange_.inRequest() ? o.headerTimeout : o.idleTimeout));
  wasInRequest_ = exchange_.inRequest();
}

void Connection::onShed() {
  // Short of memory: a header still arriving is refused as one too large would be. A body
  // in progress, or input not used yet, is owed nothing.
  if (!exchange_.inRequest() || exchange_.inBody()) return abandon();
  std::string& out = scratch_->output;
  out.clear();
  exchange_.refuseForMemory(out, scratch_->exchange);
  send(out, After::Linger);
}

void Connection::onMoved() { scratch_ = &context_.scratch[loop().index()]; }

std::string Connection::peerAddress() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(fd(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return "unknown peer";
  char text[INET6_ADDRSTRLEN] = {};
  bool bracketed = false;
  std::uint16_t port = 0;
  if (storage.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
  } else if (storage.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
    port = ntohs(a.sin6_port);
    // The dual-stack listener sees IPv4 clients as mapped addresses; log them as IPv4.
    bracketed = !IN6_IS_ADDR_V4MAPPED(&a.sin6_addr);
    if (bracketed) ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    else ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof text);
  } else {
    return "unknown peer";
  }
  std::string address;
  if (bracketed) address += '[';
  address += text;
  if (bracketed) address += ']';
  address += ':';
  address += std::to_string(port);
  return address;
}
