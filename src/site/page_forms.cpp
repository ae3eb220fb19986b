// SPDX-License-Identifier: Apache-2.0
#include "page_forms.hpp"

#include <array>

#include "accept.hpp"
#include "text.hpp"

namespace {

// In the order that breaks a tie of weights.
constexpr std::array<MediaType, 5> kOffers = {{
    {"text/html", "text", "html", true},
    // JSON has no charset parameter (RFC 8259 §11), but is UTF-8, which is what one asks.
    {"application/json", "application", "json", true},
    {"application/xml", "application", "xml", true},
    {"text/xml", "text", "xml", true},
    {"text/plain", "text", "plain", true},
}};
constexpr std::array<PageForm, 5> kOfferForms = {PageForm::Html, PageForm::Json, PageForm::Xml,
                                                 PageForm::TextXml, PageForm::Plain};

bool isFormatField(std::string_view name) {
  return name.size() == 8 && equalsIgnoreCase(name, "X-Format");
}

}  // namespace

PageForm formatAsked(const Request& r) {
  std::array<AcceptRank, kOffers.size()> ranks{};
  if (r.proxy->formatCount == 1) {
    rankAccept(r.proxy->format, kOffers, ranks);
  } else {
    // Several fields are one list (RFC 9110 §5.3); rare enough to be found again by name.
    for (const HeaderField& f : r.headers)
      if (isFormatField(f.name)) rankAccept(f.value, kOffers, ranks);
  }
  size_t best = 0;
  for (size_t i = 1; i < ranks.size(); ++i)
    if (ranks[i].quality > ranks[best].quality) best = i;
  return ranks[best].quality > 0 ? kOfferForms[best] : PageForm::Html;
}

std::int64_t askedStatus(const ProxyAsk& proxy) {
  if (proxy.codeCount != 1) return 503;
  std::string_view v = proxy.code;
  if (v.size() != 3) return 503;
  std::int64_t code = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 503;
    code = code * 10 + (c - '0');
  }
  return code;
}

std::string withStylesheetInline(std::string_view page, std::string_view stylesheet) {
  constexpr std::string_view kLink = "<link rel=\"stylesheet\" href=\"";
  size_t at = page.find(kLink);
  if (at == std::string_view::npos) return std::string(page);
  size_t end = page.find('>', at);
  if (end == std::string_view::npos) return std::string(page);
  std::string out(page.substr(0, at));
  out += "<style>";
  out += stylesheet;
  out += "</style>";
  out += page.substr(end + 1);
  return out;
}

namespace {

// The same texts as the HTML pages', in each form. A value is escaped for its form's grammar.
constexpr std::array<std::string_view, kBodyForms> kErrorTexts = {
    std::string_view{},
    "{\"code\":{{ .StatusCode }},\"title\":\"{{ .Title }}\","
    "\"description\":\"{{ .Description }}\"}\n",
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<page><code>{{ .StatusCode }}</code><title>{{ .Title }}</title>"
    "<description>{{ .Description }}</description></page>\n",
    "{{ .StatusCode }} {{ .Title }}\n\n{{ .Description }}\n",
};

constexpr std::array<std::string_view, kBodyForms> kDefaultTexts = {
    std::string_view{},
    "{\"code\":{{ .StatusCode }},\"title\":\"Does not exist\",\"description\":\"No website "
    "exists at {{ .Hostname }}.  Check the address and try again.\",\"host\":\"{{ .Hostname "
    "}}\"}\n",
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<page><code>{{ .StatusCode }}</code><title>Does not exist</title><description>No website "
    "exists at {{ .Hostname }}.  Check the address and try again.</description>"
    "<host>{{ .Hostname }}</host></page>\n",
    "Does not exist\n\nNo website exists at {{ .Hostname }}.  Check the address and try "
    "again.\n",
};

constexpr std::array<std::string_view, kBodyForms> kMaintenanceTexts = {
    std::string_view{},
    "{\"code\":{{ .StatusCode }},\"title\":\"Under Maintenance\",\"description\":\"{{ "
    ".Hostname }} is under scheduled maintenance.  Check back later.\",\"host\":\"{{ .Hostname "
    "}}\"}\n",
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<page><code>{{ .StatusCode }}</code><title>Under Maintenance</title><description>{{ "
    ".Hostname }} is under scheduled maintenance.  Check back later.</description>"
    "<host>{{ .Hostname }}</host></page>\n",
    "Under Maintenance\n\n{{ .Hostname }} is under scheduled maintenance.  Check back later.\n",
};

}  // namespace

std::string_view errorPageText(BodyForm form) { return kErrorTexts[static_cast<size_t>(form)]; }
std::string_view defaultPageText(BodyForm form) { return kDefaultTexts[static_cast<size_t>(form)]; }
std::string_view maintenancePageText(BodyForm form) {
  return kMaintenanceTexts[static_cast<size_t>(form)];
}
