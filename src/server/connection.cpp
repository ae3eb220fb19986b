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
  // Until its first input, a new connection keeps the header clock started at its accept: a
  // first byte arriving late does not restart it.
  setDeadline(Timer::Header, acceptedAt + context.options->headerTimeout);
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
  const Phase phase = session_.phase();
  switch (moment) {
    case Moment::OutOfTime:
      return abandon();
    case Moment::OverBudget:
      // A header still arriving is refused as one too large would be; a body in progress, or
      // input not used yet, is owed nothing.
      if (phase != Phase::Header && phase != Phase::BlankLines) return abandon();
      scratch_->output.clear();
      session_.answerHeaderTooLarge(scratch_->output, scratch_->session);
      return send(scratch_->output, After::Linger);
    case Moment::PeerEnded:
      // A request left unfinished never will be; once the answers are out there is nobody
      // to serve.
      if (phase != Phase::Idle) return close();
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
    if (moment == Moment::Stopping && state() != Stream::State::Reading) return;
    if (phase == Phase::Header || phase == Phase::BlankLines) {
      if (moment == Moment::Stopping) return close();
    } else if (phase == Phase::Idle) {
      // Between requests the idle clock runs; the header clock, only while nothing has come.
      if (moment == Moment::Stopping && readTimer() == Timer::Header &&
          now() < acceptedAt_ + kFirstRequestAfterStop) {
        // Its header clock has run from the accept, and still does once bytes come.
        const ServerOptions& o = *context_.options;
        setDeadline(Timer::Header, acceptedAt_ + std::min<Clock::duration>(o.headerTimeout,
                                                                           kFirstRequestAfterStop));
        return;
      }
      // Just after input or an answer, more input may be on its way, so the close lingers;
      // when stopping finds the connection quiet, the stream lingers only if input waits.
      return send(out, moment == Moment::Stopping ? After::Close : After::Linger);
    } else if (phase == Phase::Body) {
      // The answer is owed now, after those just made, if any. The rest of the body is still
      // on its way: the close lingers and reads it away, lest it reset the answer.
      std::string& answers = scratch_->output;
      if (moment != Moment::Consumed) answers.clear();
      session_.answerBeforeBodyEnds(answers, scratch_->session);
      holdAlso(session_.heldBytes());
      return send(answers, After::Linger);
    }
  }
  if (!out.empty()) return send(out);
  if (moment == Moment::Sent) {
    // A slow reader may have taken longer than the time the next request had: that time
    // starts now.
    if (phase == Phase::Idle) return enter(Phase::Idle);
    setDeadline(Timer::Header, now() + context_.options->headerTimeout);
  }
}

void Connection::enter(Session::Phase next) {
  using Phase = Session::Phase;
  const Clock::time_point now = Stream::now();
  const ServerOptions& o = *context_.options;
  // Idle first: after most calls an answer is out and nothing of the next request has come.
  if (next == Phase::Idle) {
    setDeadline(Timer::Idle, now + o.idleTimeout);
    bodyDeadline_ = kNoBody;
    // Whatever its idle clock says, a connection idle the longest makes way first for a new
    // client when descriptors run out: a request every 119 s holds no place forever.
    return setIdleSince(now);
  }
  clearIdleSince();
  switch (next) {
    case Phase::BlankLines:
    case Phase::Header:
      // The header's time runs from its first byte, whatever comes after it: the clock starts
      // now on a connection that was idle, and runs from the accept on a new one.
      if (readTimer() == Timer::Idle) setDeadline(Timer::Header, now + o.headerTimeout);
      bodyDeadline_ = kNoBody;  // the body before this header, if any, has ended
      break;
    case Phase::Body: {
      // Each read of a body must follow the last within the header time-out, and the whole
      // body must come within its own, so that a trickle cannot hold the connection: the
      // clock that runs is the one due first.
      if (bodyDeadline_ == kNoBody) bodyDeadline_ = now + o.bodyTimeout;
      const Clock::time_point nextRead = now + o.headerTimeout;
      if (nextRead < bodyDeadline_)
        setDeadline(Timer::Header, nextRead);
      else
        setDeadline(Timer::Body, bodyDeadline_);
      break;
    }
    case Phase::Idle:
    case Phase::Closing:
      break;  // the stream's own clocks take over
  }
}

void Connection::onMoved() { scratch_ = &context_.scratch[loop().index()]; }
