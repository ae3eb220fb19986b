// SPDX-License-Identifier: Apache-2.0
#include "byte_sink.hpp"

bool ByteSink::writeLasting(std::string_view bytes, std::string_view type) {
  (void)type;
  return write(bytes);
}

Error ByteSink::refusal() const { return Error{"the sink takes no more bytes"}; }
