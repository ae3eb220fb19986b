// SPDX-License-Identifier: Apache-2.0
#include "byte_sink.hpp"

bool ByteSink::put(std::string_view bytes, std::optional<Error>& refused) {
  refused = write(bytes);
  return !refused;
}

bool ByteSink::putLasting(std::string_view bytes, std::optional<Error>& refused) {
  refused = writeLasting(bytes);
  return !refused;
}

bool ByteSink::putLastingOpening(std::string_view bytes, std::string_view type,
                                 std::optional<Error>& refused) {
  refused = writeLastingOpening(bytes, type);
  return !refused;
}

bool ByteSink::putWithLasting(std::string_view bytes, std::string_view lasting,
                              std::optional<Error>& refused) {
  return put(bytes, refused) && (lasting.empty() || putLasting(lasting, refused));
}
