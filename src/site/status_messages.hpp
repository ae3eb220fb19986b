// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The friendly wording of one status code's error page.
struct StatusMessage {
  std::string_view Title;
  std::string_view Description;
};

// The entry for `code`, or nothing when the catalogue has no wording for it.
std::optional<StatusMessage> lookupStatusMessage(std::int64_t code);
