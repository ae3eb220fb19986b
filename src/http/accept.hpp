// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <span>
#include <string_view>

// A media type an answer can be given in, as an Accept value's ranges are held against it.
struct MediaType {
  std::string_view name;     // "type/subtype", lower case, at most 40 bytes
  std::string_view type;     // lower case
  std::string_view subtype;  // lower case
  // The answer says "charset=utf-8", so a range that asks for that charset matches it.
  bool utf8 = false;
};

// How an Accept value ranks one media type: the weight of the most specific range that
// matches it (RFC 9110 §12.5.1), in thousandths, and how specific that range was; no range
// matched when `specificity` is below 0.
struct AcceptRank {
  int quality = 0;
  int specificity = -1;
};

// Ranks every one of `offers` by the Accept value `accept`, into the same place of `ranks`. A
// range more specific than the one a rank holds replaces it, so that ranking the values of
// several fields in turn ranks their list (RFC 9110 §5.3); of two as specific, the first
// counts. Type, subtype and parameter names are matched in any case; a range with a parameter
// other than q matches only an offer that has it (only charset=utf-8 is known). A member that
// is not a media range, or whose weight is not a qvalue, is passed over, and the rest count.
void rankAccept(std::string_view accept, std::span<const MediaType> offers,
                std::span<AcceptRank> ranks);
