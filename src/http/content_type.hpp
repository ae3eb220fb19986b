// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string_view>

// The three media types sniffing finds; sniffContentType returns these very views, so an answer
// can know them by address.
inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kBinaryType = "application/octet-stream";

// The media type a body's first bytes show: HTML for a body that opens (after white space)
// with an HTML signature, plain UTF-8 text for other text, and octet-stream for binary data.
std::string_view sniffContentType(std::string_view body);

// The type sniffContentType finds for every body that begins with `opening`, when those bytes
// alone decide it: they reach past what sniffing looks at, or hold a whole HTML signature. Bytes
// that never change (a page's opening text) are so sniffed once rather than on every answer.
std::optional<std::string_view> openingContentType(std::string_view opening);

// The media type for a file name's extension, or empty when the extension is unknown.
std::string_view contentTypeForName(std::string_view name);
