// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "content_type.hpp"

// Headers kept from one answer to the next, so that an answer like the last of its kind (the
// same page, file or error) has its whole header in one copy.
//
// The rule every cache here keeps: bytes are known by their address. What is given to these
// caches by address (a sniffed type, the Connection line, the header lines made once) stays as
// it is for as long as the answers they serve, so the same address and size are the same bytes,
// and a match costs one compare rather than a look at the bytes. Bytes that might change, or be
// freed and their address reused, must never be given here as a key.

// The length of every date HttpDate gives: "Sun, 06 Nov 1994 08:49:37 GMT".
inline constexpr size_t kHttpDateSize = 29;

// The types sniffing finds, by what an opening is kept for; an opening for any other type is
// made each time.
enum TypeKind { kUntyped, kHtml, kText, kBinary, kOtherType };

// The kind of `sniffed`: by address for the sniffer's own views, else by its bytes.
TypeKind typeKind(std::string_view sniffed);

// The opening types sniffing gives (kHtmlType, kTextType) are known by address as well.

class KeptHeaders {
 public:
  // The whole header of the last answer made from these openings, the date written into it,
  // when the next is the same: the same status, type kind, length, Connection line (null for
  // none), no field but `lines` (`onlyLines`), and the same lines made once. Null otherwise.
  // Inline: nearly every answer is found here.
  const std::string* sameAsLast(int status, int kind, size_t length, const char* connection,
                                bool onlyLines, std::string_view lines, std::string_view date) {
    Opening& last = openings_[lastOpening_];
    if (last.status != status || last.type != kind || last.restLength != length ||
        last.restFor != (connection == nullptr ? last.bytes.data() : connection) ||
        last.restLines != lines.size() || date.size() != kHttpDateSize ||
        last.dateSize != kHttpDateSize || !onlyLines ||
        (!lines.empty() && last.restLinesAt != lines.data()))
      return nullptr;
    std::memcpy(last.bytes.data() + last.dateAt, date.data(), kHttpDateSize);
    return &last.bytes;
  }

  // The whole header for an answer with no field but `lines`: the opening for the status and
  // type, `length` (when the status allows a body), `connection` and `lines`.
  std::string_view wholeHeader(int status, int kind, std::string_view sniffed,
                               std::string_view date, std::string_view connection, size_t length,
                               std::string_view lines);
  // The opening alone, up to where the Content-Length digits go when the status allows a body.
  std::string_view opening(int status, int kind, std::string_view sniffed, std::string_view date);
  // The opening for a type of no kind kept: made each time.
  std::string_view otherOpening(int status, std::string_view sniffed, std::string_view date);

 private:
  // The answer's opening up to the Content-Length digits (the status line, the Date and the
  // sniffed type's line) made once for each pair of status and type and kept with the date last
  // written into it; after it, the rest of the last header made from it (the length, the
  // Connection line, the lines made once).
  struct Opening {
    int status = 0;
    int type = -1;  // which of the sniffed types, as typeKind gives it
    size_t dateAt = 0;
    size_t dateSize = 0;
    size_t openingSize = 0;
    // What the rest after the opening was made for: the Connection line's address, or the
    // bytes' own when it has none; null when there is no rest yet.
    const char* restFor = nullptr;
    size_t restLength = 0;
    // The lines made once that the rest holds, known by their address and size.
    const char* restLinesAt = nullptr;
    size_t restLines = 0;
    std::string bytes;
  };
  Opening& find(int status, int kind, std::string_view sniffed, std::string_view date);

  // A loop's answers take few pairs of status and type, so a handful of openings covers them;
  // one that is not kept is made again in the place of the oldest, its capacity reused.
  static constexpr size_t kOpenings = 8;
  Opening openings_[kOpenings];
  size_t lastOpening_ = 0;
  size_t nextOpening_ = 0;
  // For a type an opening named that sniffing would not give: made each time it is used.
  std::string otherOpening_;
};
