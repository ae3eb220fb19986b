// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "peer_address.hpp"
#include "session.hpp"
#include "stream.hpp"

struct ServerOptions;

// What the connections of one loop borrow while they are busy; see SessionScratch.
struct LoopScratch {
  SessionScratch session;
  std::string output;  // the answers of one call, before they are sent
};

// What every connection of one server reads: set before the loops run, never changed after.
struct ConnectionContext {
  const Handler* handler = nullptr;
  const ServerOptions* options = nullptr;
  // One per loop, by the loop's index.
  LoopScratch* scratch = nullptr;
};

// One client's connection: a stream on one loop joined to one session. It keeps the
// client's clocks (the header, the body, the pause between requests), started from the
// session's phase changes, and decides in one place how the connection ends; the stream
// below it does the socket's part.
class Connection final : public Stream, public PeerInfo {
 public:
  // `acceptedAt`: when its loop's batch that accepted it began (EventLoop::now).
  Connection(int fd, const PeerAddress& peer, const ConnectionContext& context, unsigned loopIndex,
             Clock::time_point acceptedAt);

  std::string peerAddress() const override { return peer_.text(); }

 private:
  // What has just happened, for the one function that decides how the connection goes on.
  enum class Moment {
    Consumed,    // input was consumed, and `out` holds the answers it gave
    Sent,        // answers that had to wait for room have all gone out
    Stopping,    // the server began to stop
    PeerEnded,   // the client will send nothing more
    OutOfTime,   // the clock of the current phase ran out
    OverBudget,  // its loop holds more memory than it may, and this connection among the most
  };

  size_t onInput(char* data, size_t size) override;
  void onPeerClosed() override { decide(Moment::PeerEnded); }
  // Whichever of its clocks ran out, the client is owed nothing more.
  void onDeadline(Timer) override { decide(Moment::OutOfTime); }
  void onDrain() override;
  void onSent() override { decide(Moment::Sent); }
  void onMoved() override;
  void onShed() override { decide(Moment::OverBudget); }
  bool betweenMessages() const override { return session_.phase() == Session::Phase::Idle; }

  void decide(Moment moment, std::string_view out = {},
              Session::Ending ending = Session::Ending::KeepOpen);
  // Starts the clock that `next` needs, if entering it starts one.
  void enter(Session::Phase next);

  const ConnectionContext& context_;
  PeerAddress peer_;
  LoopScratch* scratch_;  // its loop's, so it changes when the connection moves
  Session session_;
  bool draining_ = false;
  Clock::time_point acceptedAt_;
  // When the whole body under way must have come; kNoBody (the clock's epoch, long past) between
  // bodies.
  static constexpr Clock::time_point kNoBody{};
  Clock::time_point bodyDeadline_ = kNoBody;
};
