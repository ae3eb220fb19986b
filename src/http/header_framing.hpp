// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string_view>

#include "parse_outcome.hpp"

// RFC 9112 §2.2: a line ends in CRLF, and a bare CR is invalid; §5.2: a line that begins with
// SP or HTAB is an obsolete fold, which this server refuses in every shape, whatever came
// before it, so that no field's value depends on how a parser would unfold it. Decided on the
// bytes of `head` from about `from` on, as they arrive: a header that can only be refused is
// refused then, rather than when its end comes, or never does. A CR at the very end, and a
// CRLF there, wait for the byte that decides them. Where the bytes hold several defects, a
// bare LF or a fold is named before a bare CR, wherever they stand.
//
// The request parser checks the same rules in its one pass over a header that comes whole;
// this scan decides for a header that arrives in pieces, and for the rest of a header once
// the parser met a byte it does not take.
//
// The header's size up to and including its blank line once that came, npos until then; or
// the defect, refused as Malformed with nothing of the input used.
Result<size_t, ParseRefusal> scanHeader(std::string_view head, size_t from);
