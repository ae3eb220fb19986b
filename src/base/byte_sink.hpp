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

 protected:
  ~ByteSink() = default;
};
