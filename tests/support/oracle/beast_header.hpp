// SPDX-License-Identifier: Apache-2.0
#pragma once

// The request parser's oracle: Boost.Beast's parser, as the server used it to read a header
// before it had a parser of its own (the line breaks judged first on the raw bytes, then
// Beast's parse of the whole header, with an HTTP version other than 1.0 and 1.1 rewritten
// and parsed again). Tests and fuzz targets feed the same bytes to it and to RequestParser.
//
// Where the two may differ, these are all the ways:
// - a header whose Transfer-Encoding fields hold a coding that is not a token, and where one of
//   the two refuses a Transfer-Encoding or Content-Length after a final chunked that the other
//   did not see as one: the other takes that field and refuses a later line, or takes the
//   header, which the session refuses for its coding it cannot decode. Both refuse the request.
// On every other header the oracle has seen, RequestParser refuses exactly what Beast refuses,
// with the same words, and reads the same head and fields from the rest.
// A difference found later is either a fault of RequestParser, or a refusal of its own that is
// added to this list with its reason, and to the check in differenceFromOracle().
#include <string>
#include <string_view>

// "" when RequestParser reads `input` (a header's start, as the session hands it over:
// after any empty lines, starting with a byte other than CR and LF) as the oracle does: the
// same outcome, the same header size and words of refusal, and for a header it takes, the
// same head, fields (as offsets into the input) and rewritten bytes. Otherwise, what differs.
std::string differenceFromOracle(std::string_view input);
