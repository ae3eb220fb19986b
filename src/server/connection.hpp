#pragma once

#include <string>

#include "exchange.hpp"
#include "stream.hpp"

struct ServerOptions;

// What the connections of one loop borrow while they are busy; see ExchangeScratch.
struct LoopScratch {
  ExchangeScratch exchange;
  std::string output;  // the answers of one call, before they are sent
};

// What every connection of one server reads: set before the loops run, never changed after.
struct ConnectionContext {
  const Handler* handler = nullptr;
  const ServerOptions* options = nullptr;
  // One per loop, by the loop's index.
  LoopScratch* scratch = nullptr;
};

// One client's connection: a stream on one loop joined to one exchange. It decides how long
// the client may take (the header, the body, the pause between requests) and how the
// connection ends; the stream below it does the socket's part.
class Connection final : public Stream, public PeerInfo {
 public:
  Connection(int fd, const ConnectionContext& context, unsigned loopIndex);

  std::string peerAddress() const override;

 private:
  size_t onInput(char* data, size_t size) override;
  void onPeerClosed() override;
  void onDeadline() override;
  void onDrain() override;
  void onSent() override;
  void onMoved() override;
  void onShed() override;
  bool betweenMessages() const override { return !exchange_.inRequest(); }
  void keepTime(const Exchange::Progress& progress);

  const ConnectionContext& context_;
  LoopScratch* scratch_;  // its loop's, so it changes when the connection moves
  Exchange exchange_;
  bool draining_ = false;
  // A new connection counts as in a request: its header deadline runs from the accept, and
  // a first byte arriving late does not restart it.
  bool wasInRequest_ = true;
  bool wasInBody_ = false;
  Clock::time_point bodyDeadline_;
};
