#pragma once

#include <optional>
#include <string_view>

#include "result.hpp"

// Where a rendered template goes; a write may be refused with an error.
class ByteSink {
 public:
  virtual std::optional<Error> write(std::string_view bytes) = 0;
  // For bytes that stay where they are until the sink is done with them (text compiled into
  // the program, or kept by whoever owns the sink): the sink may keep the view, not a copy.
  virtual std::optional<Error> writeLasting(std::string_view bytes) { return write(bytes); }
  // For lasting bytes that open what is written, when the type a reader would find by looking
  // at the whole is known from them alone (`type`): bytes that never change are looked at once,
  // where they are made, so a sink that needs the type takes it rather than look again.
  virtual std::optional<Error> writeLastingOpening(std::string_view bytes, std::string_view type) {
    (void)type;
    return writeLasting(bytes);
  }

 protected:
  ~ByteSink() = default;
};
