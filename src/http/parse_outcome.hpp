// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "result.hpp"

// What the request's readers (the header scan, the request parser, the chunked body reader)
// give back: how far the request came, or why it is refused. Any client can cause a refusal
// with every request it sends, so a refusal is a small value that allocates nothing.

// How far the input came, when nothing in it is refused.
enum class ParseStatus : std::uint8_t {
  Done,      // the request is complete
  NeedBody,  // the header is fine; a body follows, or goes on
  NeedMore,  // (the header) no blank line yet, and nothing so far that must be refused
  TooLarge,  // (the body) its data goes beyond maxDiscardedBody
};

struct ParseProgress {
  ParseStatus status;
  // The header's size, up to and including its blank line (0 while it has not come); or, of
  // a body, the bytes of the input it used.
  size_t used = 0;
};

struct ParseRefusal {
  enum class Fault : std::uint8_t {
    Malformed,
    // Not HTTP/1.x, with fields that are well-formed as HTTP/1.1's would be: the answer says
    // so once the checks of a Host have passed.
    BadVersion,
  };
  Fault fault = Fault::Malformed;
  // The header's size, once its blank line came (0 for a refusal decided before it, on the
  // line breaks alone); or, of a body, the bytes of the input used up to the refusal.
  size_t used = 0;
  std::string_view detail;  // what was wrong; lives as long as the program
};

using ParseOutcome = Result<ParseProgress, ParseRefusal>;
// Copied as a few words, with nothing to free: a refusal costs what a success does.
static_assert(std::is_trivially_copyable_v<ParseOutcome>);
