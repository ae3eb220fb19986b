// SPDX-License-Identifier: Apache-2.0
#include "form_escape.hpp"

namespace form_escape {

int utf8Sequence(const unsigned char* b, size_t i, size_t size, bool xml) {
  const unsigned char lead = b[i];
  // The length a lead byte starts, and the range its first continuation byte must be in.
  int length;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return -1;  // a continuation byte, or one no sequence starts with
  }
  for (int k = 1; k < length; ++k) {
    if (i + static_cast<size_t>(k) >= size) return -k;
    const unsigned char c = b[i + static_cast<size_t>(k)];
    if (c < low || c > high) return -k;
    low = 0x80;
    high = 0xBF;
  }
  // U+FFFE and U+FFFF: EF BF BE and EF BF BF.
  if (xml && lead == 0xEF && b[i + 1] == 0xBF && b[i + 2] >= 0xBE) return -3;
  return length;
}

}  // namespace form_escape

bool escapesNothing(form_escape::Form form, std::string_view text) {
  bool nothing = true;
  escapeForm(form, text, [&](std::string_view piece) {
    nothing = nothing && piece.data() == text.data() && piece.size() == text.size();
  });
  return nothing;
}

void appendEscaped(std::string& out, form_escape::Form form, std::string_view text) {
  escapeForm(form, text, [&out](std::string_view piece) { out += piece; });
}
