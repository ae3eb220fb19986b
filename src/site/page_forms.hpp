// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "message.hpp"
#include "response.hpp"

// The forms every page is answered in. XML is given as application/xml, or as text/xml when
// that alone is what the request asked for; both have the same bytes.
enum class PageForm : std::uint8_t { Html, Json, Xml, TextXml, Plain };

// The bodies the forms have: XML's two types share one.
enum class BodyForm : std::uint8_t { Html, Json, Xml, Plain };
inline constexpr int kBodyForms = 4;

inline BodyForm bodyOf(PageForm form) {
  switch (form) {
    case PageForm::Html:
      return BodyForm::Html;
    case PageForm::Json:
      return BodyForm::Json;
    case PageForm::Xml:
    case PageForm::TextXml:
      return BodyForm::Xml;
    case PageForm::Plain:
      break;
  }
  return BodyForm::Plain;
}

// The form the request's X-Format asks for, read as an Accept value; HTML without one, when
// nothing else it names is acceptable, and on a tie, which goes to the first of HTML, JSON,
// XML (application/xml before text/xml) and plain text.
PageForm formatAsked(const Request& r);
inline PageForm askedForm(const Request& r) {
  return r.proxy->formatCount == 0 ? PageForm::Html : formatAsked(r);
}

// The header lines every page carries in `form`, made once: its Content-Type (none for HTML,
// whose type is found from its bytes, as it always was), that no cache may keep it and no
// search engine index it, and the fields its choice of page and form depends on.
namespace page_detail {
// Caches keep none of these pages: a maintenance page kept by a CDN would go on being served
// after the maintenance ends, and an error page after the error. "no-store" rather than
// "no-cache", since the pages have no validators to revalidate with. Search engines index
// none of them; their one link, to the site's home page, may still be followed. The page and
// its form depend on X-Code and X-Format, besides the path and Host every cache keys on.
#define VOSTRANE_PAGE_LINES \
  "Cache-Control: no-store\r\nX-Robots-Tag: noindex\r\nVary: X-Code, X-Format\r\n"
inline constexpr std::array<std::string_view, 5> kLines = {
    VOSTRANE_PAGE_LINES,
    "Content-Type: application/json\r\n" VOSTRANE_PAGE_LINES,
    "Content-Type: application/xml; charset=utf-8\r\n" VOSTRANE_PAGE_LINES,
    "Content-Type: text/xml; charset=utf-8\r\n" VOSTRANE_PAGE_LINES,
    "Content-Type: text/plain; charset=utf-8\r\n" VOSTRANE_PAGE_LINES,
};
#undef VOSTRANE_PAGE_LINES
}  // namespace page_detail

inline std::string_view pageHeaderLines(PageForm form) {
  return page_detail::kLines[static_cast<size_t>(form)];
}

// The status and pageHeaderLines(form) of a page's answer. A status that allows no content
// (204, 205, 304) names no type in any form, as the HTML form, whose type comes from its bytes,
// names none there.
inline void writePageHeader(ResponseWriter& w, int status, PageForm form) {
  if (!bodyAllowed(status)) form = PageForm::Html;
  w.writeHeaderWithLines(status, pageHeaderLines(form), form != PageForm::Html);
}

// The status an X-Code asks for, by the rule of errorStatusFromPath: one field whose value is
// three ASCII digits, or else 503 (no field, an empty one, or more than one).
std::int64_t askedStatus(const ProxyAsk& proxy);

// `page` with the stylesheet link replaced by a <style> element holding `stylesheet`: for a
// page that is given in place of another site's answer, where the link would not reach us.
std::string withStylesheetInline(std::string_view page, std::string_view stylesheet);

// The texts of the error page in its other forms, as templates with the fields of
// ErrorPageData; and of the host pages, with the fields Hostname and StatusCode.
std::string_view errorPageText(BodyForm form);
std::string_view defaultPageText(BodyForm form);
std::string_view maintenancePageText(BodyForm form);
