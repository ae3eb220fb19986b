// SPDX-License-Identifier: Apache-2.0
#include "status_messages.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace {

// Constant-initialised, so the table is complete before any code of the program runs.
constexpr std::array<std::pair<std::int64_t, StatusMessage>, 10> statusMessages = {{
    {400,
     {"Oops! Something's not quite right.",
      "We couldn't understand your request. Maybe check the URL or try again?"}},
    {401, {"Hold on \u2014 who goes there?", "You need to be logged in to see this page."}},
    {403, {"Access Denied", "Looks like you don't have permission to access this content."}},
    {404,
     {"Page Not Found",
      "We looked everywhere but couldn\u2019t find that page. Double-check the link?"}},
    {418,
     {"I'm a teapot \u2615",
      "This server refuses to brew coffee because it is, in fact, a teapot."}},
    {429,
     {"Too Many Requests", "Whoa there! You\u2019re sending too many requests. Please slow down."}},
    {500,
     {"Something went wrong",
      "The server ran into a problem. Try again in a bit \u2014 we're probably already "
      "fixing it!"}},
    {502, {"Bad Gateway", "We got a strange response from an upstream server. Not your fault!"}},
    {503,
     {"Service Unavailable",
      "The service is down for maintenance or having a hiccup. Please check back soon."}},
    {504,
     {"Gateway Timeout",
      "Something took too long to respond. You can try refreshing in a moment."}},
}};

// The lookup's binary search needs the codes in ascending order, so an entry added out of place
// stops the build here. Equal neighbours still pass the check; of two entries with one code, the
// search would find only the first.
static_assert(std::is_sorted(statusMessages.begin(), statusMessages.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));

}  // namespace

std::optional<StatusMessage> lookupStatusMessage(std::int64_t code) {
  // Stops at the first entry whose code is not below `code`: 404 lands on its own entry, 402 on
  // the one for 403, and 600 on the end.
  auto it = std::lower_bound(statusMessages.begin(), statusMessages.end(), code,
                             [](const auto& entry, std::int64_t c) { return entry.first < c; });
  // The end has to be ruled out before `it` is read, and the codes compared because the search may
  // stop at a neighbour: 402 reaches 403 and yields nothing.
  if (it == statusMessages.end() || it->first != code) return std::nullopt;
  // The copy's views point at string literals, so they stay valid after the call.
  return it->second;
}
