#pragma once

#include <optional>
#include <string_view>

#include "result.hpp"

// Where a rendered template goes; a write may be refused with an error.
class ByteSink {
 public:
  virtual std::optional<Error> write(std::string_view bytes) = 0;

 protected:
  ~ByteSink() = default;
};
