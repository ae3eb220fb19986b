// SPDX-License-Identifier: Apache-2.0
#include "html.hpp"

// Gathers the pieces escapeHtml emits, after what `out` already holds.
void appendEscapedHtml(std::string& out, std::string_view text) {
  escapeHtml(text, [&out](std::string_view piece) { out += piece; });
}
