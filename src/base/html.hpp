#pragma once

#include <string>
#include <string_view>

// The one escaping rule for every value put into a page: NUL becomes U+FFFD, and
// " & ' + < > become character references; every other byte, non-ASCII included, is kept.
// Calls `emit` with consecutive pieces of the escaped text.
template <class Emit>
void escapeHtml(std::string_view text, Emit&& emit) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view replacement;
    switch (text[i]) {
      case '\0': replacement = "\xEF\xBF\xBD"; break;
      case '"': replacement = "&#34;"; break;
      case '&': replacement = "&amp;"; break;
      case '\'': replacement = "&#39;"; break;
      case '+': replacement = "&#43;"; break;
      case '<': replacement = "&lt;"; break;
      case '>': replacement = "&gt;"; break;
      default: continue;
    }
    if (i > start) emit(text.substr(start, i - start));
    emit(replacement);
    start = i + 1;
  }
  if (start < text.size()) emit(text.substr(start));
}

// Appends the escaped `text` to `out`.
void appendEscapedHtml(std::string& out, std::string_view text);
