// SPDX-License-Identifier: Apache-2.0
#include "connection.hpp"

#include <algorithm>

#include "event_loop.hpp"
#include "server.hpp"

namespace {

// How long after its accept a connection that has sent nothing yet may still send its first
// request once a graceful stop has begun. Its client connected while the server accepted, was
// not refused, and sends its request a moment later: closing it unanswered would fail a
// request the listener took. One sent later than this is not coming.
constexpr std::chrono::milliseconds kFirstRequestAfterStop{1000};

}  // namespace

Connection::Connection(int fd, const PeerAddress& peer, const ConnectionContext& context,
                       unsigned loopIndex, Clock::time_point acceptedAt)
    : Stream(fd),
      context_(context),
      peer_(peer),
      scratch_(&context.scratch[loopIndex]),
      session_(*context.handler, *this, context.options->limits),
      acceptedAt_(acceptedAt) {
  setDeadline(acceptedAt + context.options->headerTimeout);  // see firstInput_
}

size_t Connection::onInput(char* data, size_t size) {
  std::string& out = scratch_->output;
  out.clear();
  scratch_->session.outputRoom = roomLeft();
  Session::Progress p = session_.consume(data, size, out, scratch_->session);
  holdAlso(session_.heldBytes());
  enter(p.phase);
  decide(Moment::Consumed, out, p.ending);
  return p.consumed;
}

void Connection::onDrain() {
  draining_ = true;
  session_.closeAfterCurrent();
  decide(Moment::Stopping);
}

void Connection::decide(Moment moment, std::string_view out, Session::Ending ending) {
  using Phase = Session::Phase;
  switch (moment) {
    case Moment::OutOfTime:
      return abandon();
    case Moment::OverBudget:
      // A header still arriving is refused as one too large would be; a body in progress, or
      // input not used yet, is owed nothing.
      if (phase_ != Phase::Header && phase_ != Phase::BlankLines) return abandon();
      scratch_->output.clear();
      session_.refuseForMemory(scratch_->output, scratch_->session);
      phase_ = Phase::Closing;
      return send(scratch_->output, After::Linger);
    case Moment::PeerEnded:
      // A request left unfinished never will be; once the answers are out there is nobody
      // to serve.
      if (phase_ != Phase::Idle) return close();
      return finish(After::Close);
    case Moment::Consumed:
    case Moment::Sent:
    case Moment::Stopping:
      break;
  }
  if (ending != Session::Ending::KeepOpen)
    return send(out, ending == Session::Ending::Close ? After::Close : After::Linger);
  if (draining_) {
    // Only answers in flight are waited for: an answer on its way out, or owed to a header
    // that came whole. Part of a header is owed nothing, and waiting for the rest of it would
    // keep the port closed for as long as the client cares to take.
    if (moment == Moment::Stopping && phase() != Stream::Phase::Reading) return;
    if (phase_ == Phase::Header || phase_ == Phase::BlankLines) {
      if (moment == Moment::Stopping) return close();
    } else if (phase_ == Phase::Idle) {
      if (moment == Moment::Stopping && firstInput_ &&
          now() < acceptedAt_ + kFirstRequestAfterStop) {
        // Its header clock has run from the accept, and still does once bytes come.
        const ServerOptions& o = *context_.options;
        setDeadline(acceptedAt_ +
                    std::min<Clock::duration>(o.headerTimeout, kFirstRequestAfterStop));
        return;
      }
      // Just after input or an answer, more input may be on its way, so the close lingers;
      // when stopping finds the connection quiet, the stream lingers only if input waits.
      return send(out, moment == Moment::Stopping ? After::Close : After::Linger);
    } else if (phase_ == Phase::Body) {
      // The answer is owed now, after those just made, if any. The rest of the body is still
      // on its way: the close lingers and reads it away, lest it reset the answer.
      std::string& answers = scratch_->output;
      if (moment != Moment::Consumed) answers.clear();
      session_.answerBeforeBodyEnds(answers, scratch_->session);
      holdAlso(session_.heldBytes());
      phase_ = Phase::Closing;
      return send(answers, After::Linger);
    }
  }
  if (!out.empty()) return send(out);
  if (moment == Moment::Sent) {
    // A slow reader may have taken longer than the time the next request had: that time
    // starts now.
    const ServerOptions& o = *context_.options;
    setDeadline(now() + (phase_ == Phase::Idle ? o.idleTimeout : o.headerTimeout));
    if (phase_ == Phase::Idle) setIdleSince(now());
  }
}

void Connection::enter(Session::Phase next) {
  using Phase = Session::Phase;
  const ServerOptions& o = *context_.options;
  const Clock::time_point now = Stream::now();
  switch (next) {
    case Phase::Idle:
      setDeadline(now + o.idleTimeout);
      // Whatever its idle clock says, a connection idle the longest makes way first for a new
      // client when descriptors run out: a request every 119 s holds no place forever.
      setIdleSince(now);
      break;
    case Phase::BlankLines:
    case Phase::Header:
      // The header's time runs from its first byte, whatever comes after it.
      if (phase_ == Phase::Idle && !firstInput_) setDeadline(now + o.headerTimeout);
      break;
    case Phase::Body:
      // Each read of a body must follow the last within the header time-out, and the whole
      // body must come within its own, so that a trickle cannot hold the connection.
      if (phase_ != Phase::Body) bodyDeadline_ = now + o.bodyTimeout;
      setDeadline(std::min(now + o.headerTimeout, bodyDeadline_));
      break;
    case Phase::Closing:
      break;  // the stream's own clocks take over
  }
  if (phase_ == Phase::Idle && next != Phase::Idle) clearIdleSince();
  phase_ = next;
  firstInput_ = false;
}

void Connection::onMoved() { scratch_ = &context_.scratch[loop().index()]; }
