// SPDX-License-Identifier: Apache-2.0
#pragma once

// How a loop drives its streams: the steps it runs on a stream, and its record of one. For
// the loop and the stream only (see loop_core.hpp).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "stream.hpp"

// Bytes a stream holds between events, allocated only while there are some.
struct Stream::Held {
  // Input not used yet, the start of an incomplete message. New input is read straight in
  // behind it, so a message trickling in a byte at a time is not copied again each time.
  std::unique_ptr<char[]> kept;
  size_t keptSize = 0;
  size_t keptCapacity = 0;
  std::string unsent;  // what the socket did not take at once
  size_t unsentOffset = 0;
};

// The stream asks nothing of the loop but its buffer, its options, its budget and another
// turn; the loop keeps its own record of the stream, and calls the steps below.
struct Stream::Steps {
  // The loop's own record of a stream: only LoopCore reads or writes it.
  struct Record {
    Stream* prev = nullptr;  // the loop's list of its streams
    Stream* next = nullptr;
    bool registered = false;
    bool watchingWrites = false;
    bool queued = false;   // waiting in its loop's list for another turn
    size_t accounted = 0;  // the bytes its loop counted for it last
  };
  static_assert(sizeof(Record) <= sizeof(Stream::loopRecord_) && alignof(Record) <= alignof(void*));
  static Record& record(Stream& s) {
    return *std::launder(reinterpret_cast<Record*>(s.loopRecord_));
  }
  static const Record& record(const Stream& s) {
    return *std::launder(reinterpret_cast<const Record*>(s.loopRecord_));
  }

  // The stream is served by `core` from now on.
  static void join(Stream& s, LoopCore& core) { s.core_ = &core; }
  static State state(const Stream& s) { return s.state_; }
  static int fd(const Stream& s) { return s.fd_; }
  static Clock::time_point idleSince(const Stream& s) { return s.idleSince_; }

  // What the kernel reported for the stream, and what it makes possible now.
  static void onEvents(Stream& s, std::uint32_t events);
  // Reads, writes or lingers as far as its state and readsPerTurn allow.
  static void advance(Stream& s);
  // Whether its time is up; a lingering close lasts as long as the peer keeps taking bytes.
  static bool expired(Stream& s, Clock::time_point now);
  static void expire(Stream& s);
  // Over budget: a reading stream is offered onShed(); one with an answer waiting is abandoned.
  static void shed(Stream& s);
  // The bytes of memory its buffers hold now: asked after every step.
  static size_t heldNow(const Stream& s) {
    if (!s.held_) return s.ownerHeld_;
    return sizeof(Held) + s.held_->keptCapacity + s.held_->unsent.capacity() + s.ownerHeld_;
  }
  // The owner's hooks the loop calls.
  static void drain(Stream& s) { s.onDrain(); }
  static void moved(Stream& s) { s.onMoved(); }
  static bool betweenMessages(const Stream& s) { return s.betweenMessages(); }

  // The stream's own steps.
  // Reads, or takes the input kept for another offer, and offers it: once for every message,
  // inline in advance(), the one step that calls it (defined in stream.cpp).
  static inline void readAndOffer(Stream& s);
  static void writeRest(Stream& s);
  static void afterSent(Stream& s, bool waited);
  static void linger(Stream& s);
  static void discardInput(Stream& s);
  static bool setNoDelay(Stream& s);
  // What errno says after a failed read or write: wait for the kernel, try again, or give up.
  static void socketError(Stream& s, bool& ready);
  // The stream's own clock, Write or Linger: the one its state needs.
  static void startOwnClock(Stream& s, Timer timer);
  static Held& held(Stream& s);
  static void dropKept(Stream& s);
  // Makes room in the kept input for a read; false when it may hold no more.
  static bool roomToKeep(Stream& s);
  static void keep(Stream& s, const char* data, size_t size);
  // New kept room of `capacity` bytes, beginning with `size` bytes of `data`.
  static void reallocateKept(Stream& s, size_t capacity, const char* data, size_t size);
};
