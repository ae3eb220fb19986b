// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

#include "message.hpp"

// The answers the HTTP layer gives of its own, rather than a page's: every one of them is
// built here.

// A complete short plain-text answer that closes the connection, for a request the layer
// refuses before any handler sees it: "400 Bad Request: <detail>". To a HEAD request, the
// same header without its content.
void appendRefusal(std::string& out, int status, std::string_view detail, std::string_view date,
                   bool headRequest = false);

// A short plain-text answer of `status`, its body the line "NNN Reason", with ": detail" after
// the reason when there is one: what a file handler answers for a condition that fails or a
// range that cannot be served. `status` must allow a body.
void answerStatusText(ResponseWriter& w, int status, std::string_view detail = {});

// "404 page not found", as plain text that must not be sniffed.
void answerNotFound(ResponseWriter& w);

// A request for "*" (OPTIONS *): nothing here answers for the whole server.
void answerAsteriskTarget(ResponseWriter& w, const Request& r);
