// SPDX-License-Identifier: Apache-2.0
#include "message.hpp"

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const HeaderField& f : headers)
    if (equalsIgnoreCase(f.name, name)) return f.value;
  return std::nullopt;
}
