#pragma once

#include "assets.hpp"
#include "message.hpp"

// Serves the files of `tree` by request path ("/static/error.css" is the entry
// "static/error.css"), with a listing for a directory, relative redirects that keep the query,
// byte ranges for GET and HEAD, and "404 page not found" for names the tree lacks.
Handler staticHandler(const AssetTree& tree);

// The boundary between the parts of a multipart/byteranges answer.
inline constexpr std::string_view kByteRangesBoundary = "vostrane-byteranges-5f0c2a91d7e3b468";
