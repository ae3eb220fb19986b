// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string_view>

#include "result.hpp"

// Where rendered bytes go. A write returns true when the sink took the bytes and false when it
// refused them; refusal() then says why, and the writer stops. Overrides repeat the defaults.
class ByteSink {
 public:
  // Copies `bytes`, then takes `lasting` after them as writeLasting does: a renderer's value and
  // the text of its own that follows it, in one call. One refusal covers both.
  [[nodiscard]] virtual bool write(std::string_view bytes, std::string_view lasting = {}) = 0;
  // For lasting bytes, which stay where they are until the sink is done with them (text compiled
  // into the program, or kept by whoever owns the sink): the sink may keep the view, not a copy.
  // `type`, when not empty, is the type a reader would find by looking at the whole, known from
  // these bytes alone as they open it: bytes that never change are looked at once, where they
  // are made, so a sink that needs the type takes it rather than look again.
  // By default, a copy.
  [[nodiscard]] virtual bool writeLasting(std::string_view bytes, std::string_view type = {});
  // Why the last write this sink refused was refused.
  virtual Error refusal() const;
  // The two defaults are out of line, so that a renderer, which sees no other sink, does not
  // guess they are the ones it calls and test for them at every write.

 protected:
  ~ByteSink() = default;
};
