// SPDX-License-Identifier: Apache-2.0
#pragma once

// Drives one connection's protocol in memory, the way a connection does, with the real
// session, response buffer and serialization.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "session.hpp"

class FakePeer final : public PeerInfo {
 public:
  std::string peerAddress() const override { return "192.0.2.1:4242"; }
};

class Conversation {
 public:
  explicit Conversation(Handler h = echo(), SessionLimits limits = {})
      : handler_(counted(std::move(h))), http_(handler_, peer_, limits) {}

  // Feeds bytes, keeping what was not consumed for the next feed as a connection would.
  std::string feed(std::string_view bytes) {
    pending_ += bytes;
    std::string all;
    for (;;) {
      // Each pass starts with an empty output, as the connection writes it out in between.
      std::string out;
      auto p = http_.consume(pending_.data(), pending_.size(), out, scratch_);
      all += out;
      pending_.erase(0, p.consumed);
      closed_ = closed_ || p.ending != Session::Ending::KeepOpen;
      clientDone_ = p.ending == Session::Ending::Close;
      // What was left after some was used is offered again at once, as a stream does.
      if (closed_ || p.consumed == 0 || pending_.empty()) break;
      ++passes_;
    }
    return all;
  }

  // As feed(), one byte per read.
  std::string feedByteByByte(std::string_view bytes) {
    std::string all;
    for (char c : bytes) {
      all += feed(std::string_view(&c, 1));
      if (closed_) break;
    }
    return all;
  }

  bool closed() const { return closed_; }
  bool clientDone() const { return clientDone_; }
  void closeAfterCurrent() { http_.closeAfterCurrent(); }
  int passes() const { return passes_; }
  // How many requests reached the handler.
  int handled() const { return *handled_; }
  // Input offered and not consumed yet.
  size_t pending() const { return pending_.size(); }

  static Handler echo() {
    return [](ResponseWriter& w, const Request& r) {
      w.writeHeader(200);
      std::string body = std::string(r.method) + " " + std::string(r.path) + " ?" +
                         std::string(r.query) + " @" + std::string(r.host);
      (void)w.write(body);
    };
  }

 private:
  Handler counted(Handler h) {
    return [h = std::move(h), count = handled_](ResponseWriter& w, const Request& r) {
      ++*count;
      h(w, r);
    };
  }

  std::shared_ptr<int> handled_ = std::make_shared<int>(0);
  Handler handler_;
  FakePeer peer_;
  SessionScratch scratch_;
  Session http_;
  std::string pending_;
  bool closed_ = false;
  bool clientDone_ = false;
  int passes_ = 0;
};
