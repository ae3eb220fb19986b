#pragma once

#include <string_view>

// The media type a body's first bytes show: HTML for a body that opens (after white space)
// with an HTML signature, plain UTF-8 text for other text, and octet-stream for binary data.
std::string_view sniffContentType(std::string_view body);

// The media type for a file name's extension, or empty when the extension is unknown.
std::string_view contentTypeForName(std::string_view name);
