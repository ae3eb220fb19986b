// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "assets.hpp"
#include "message.hpp"

// Serves the files of `tree` by request path ("/static/error.css" is the entry
// "static/error.css"), with a listing for a directory, relative redirects that keep the query,
// and "404 page not found" for names the tree lacks. A file goes out with its entity-tag,
// answers the conditional fields (RFC 9110 §13), and byte ranges for GET.
Handler staticHandler(const AssetTree& tree);

// The boundary between the parts of a multipart/byteranges answer.
inline constexpr std::string_view kByteRangesBoundary = "vostrane-byteranges-5f0c2a91d7e3b468";
