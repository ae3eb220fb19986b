// SPDX-License-Identifier: Apache-2.0
// Arbitrary Host, X-Code and X-Format values (and a path), sent as a request through the real
// session, routes and pages; every answer that comes out is read back. A JSON or XML answer
// must be exactly what its grammar allows, by strict readers written apart from the server's
// escaping, and name the Host it was sent; a plain-text one must be UTF-8.
//
// Input: the path, the Host, the X-Code and the X-Format, separated by NUL bytes (missing
// parts are left out of the request).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "form_check.hpp"
#include "fuzz_check.hpp"
#include "router.hpp"
#include "routes.hpp"
#include "session.hpp"
#include "template.hpp"
#include "text.hpp"

namespace {

class Peer final : public PeerInfo {
 public:
  std::string peerAddress() const override { return "fuzz:0"; }
};

struct Site {
  Site() : templates(build()) {
    registerRoutes(router, templates);
    handler = [this](ResponseWriter& w, const Request& r) { router.route(w, r); };
  }
  static TemplateSet build() {
    Result<TemplateSet> set = buildTemplateSet(templatesFS, "templates/*.html");
    FUZZ_CHECK(set.ok());
    return std::move(set.value());
  }
  TemplateSet templates;
  Router router;
  Handler handler;
};

std::string_view field(std::string_view head, std::string_view name) {
  for (size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    size_t from = at + 2;
    at = head.find("\r\n", from);
    std::string_view line = head.substr(from, at == std::string_view::npos ? at : at - from);
    if (line.size() > name.size() + 1 && line[name.size()] == ':' &&
        equalsIgnoreCase(line.substr(0, name.size()), name))
      return line.substr(name.size() + 2);
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Site site;
  static SessionScratch scratch;
  static Peer peer;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (size_t at = 0; parts.size() < 4;) {
    size_t nul = input.find('\0', at);
    parts.push_back(input.substr(at, nul == std::string_view::npos ? nul : nul - at));
    if (nul == std::string_view::npos) break;
    at = nul + 1;
  }
  parts.resize(4);
  const std::string_view path = parts[0], sent = parts[1], code = parts[2], format = parts[3];
  std::string request =
      "GET /" + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(sent) + "\r\n";
  if (!code.empty()) request += "X-Code: " + std::string(code) + "\r\n";
  if (!format.empty()) request += "X-Format: " + std::string(format) + "\r\n";
  request += "Connection: close\r\n\r\n";

  // The Host as a page names it: the field's value, without the whitespace around it; unless
  // a CR or LF in it made other fields, or requests, of its rest.
  const bool hostWhole = sent.find_first_of("\r\n") == std::string_view::npos;
  std::string_view host = sent;
  while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);

  Session session(site.handler, peer, SessionLimits{});
  std::string out;
  (void)session.consume(request.data(), request.size(), out, scratch);

  size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return 0;  // no answer: a status the writer refused
  std::string_view head(out.data(), end);
  // Interim answers (X-Code 1xx) come ahead of the page.
  while (head.starts_with("HTTP/1.1 1")) {
    out.erase(0, end + 4);
    end = out.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string::npos);
    head = std::string_view(out.data(), end);
  }
  // A field value cut by a CR LF makes more requests of one; the first answer is the one read.
  const std::string_view length = field(head, "Content-Length");
  size_t bodySize = 0;
  for (char c : length) {
    FUZZ_CHECK(c >= '0' && c <= '9');
    bodySize = bodySize * 10 + static_cast<size_t>(c - '0');
  }
  const std::string_view rest = std::string_view(out).substr(end + 4);
  FUZZ_CHECK(bodySize <= rest.size());
  const std::string_view body = rest.substr(0, bodySize);
  const std::string_view type = field(head, "Content-Type");
  // 204, 205 and 304 carry no content (RFC 9110 §15.3.5, §15.3.6, §15.4.5).
  const std::string_view status = head.substr(9, 3);
  if (status == "204" || status == "205" || status == "304") {
    FUZZ_CHECK(body.empty());
    return 0;
  }
  if (type == "application/json") {
    auto fields = form_check::readJson(body);
    FUZZ_CHECK(fields);
    FUZZ_CHECK(fields->count("code") && fields->count("title") && fields->count("description"));
    if (fields->count("host") && hostWhole) FUZZ_CHECK((*fields)["host"] == host);
  } else if (type == "application/xml; charset=utf-8" || type == "text/xml; charset=utf-8") {
    auto fields = form_check::readXml(body);
    FUZZ_CHECK(fields);
    FUZZ_CHECK((*fields)[""] == "page");
    if (fields->count("host") && hostWhole) FUZZ_CHECK((*fields)["host"] == host);
  } else if (type == "text/plain; charset=utf-8") {
    FUZZ_CHECK(form_check::validUtf8(body));
  }
  return 0;
}
