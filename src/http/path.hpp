// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

// Collapses doubled slashes and resolves "." and ".." like a file path, always rooted at "/";
// a trailing slash stays (except that the root is just "/").
std::string cleanPath(std::string_view path);

// Whether cleaning `path` would leave it as it is (see cleanPath).
bool isCleanPath(std::string_view path);

// Appends the percent-decoded `in` to `out`; false when an escape is malformed.
bool percentDecode(std::string_view in, std::string& out);

// Appends `path` to `out` percent-encoded as a URL path: bytes outside the unreserved and
// sub-delimiter sets and ":@/" are escaped, so control bytes can never reach a header raw.
void appendEscapedPath(std::string& out, std::string_view path);

// `escapedPath` followed by "?" and `query` when there is one: a Location that keeps the
// request's query as it was sent.
std::string withQuery(std::string escapedPath, std::string_view query);
