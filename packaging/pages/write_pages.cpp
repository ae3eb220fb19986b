// SPDX-License-Identifier: Apache-2.0
// Writes the error pages as files, for proxies that serve them from their own disk (where
// vostrane may be down, or cannot be asked): each page is the answer the server's own routes
// give to a proxy's X-Code, taken from the same response buffer the server serializes, so its
// bytes are the server's.
//
//   write_pages DIR
// DIR/NNN.html  the body answered for X-Code: NNN (the stylesheet inline)
// DIR/NNN.json  the body answered for X-Code: NNN with X-Format: application/json
// DIR/haproxy/NNN.http  a whole HTTP/1.0 answer with the HTML body, for haproxy's errorfile
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "assets.hpp"
#include "response.hpp"
#include "router.hpp"
#include "routes.hpp"
#include "template.hpp"

namespace {

// The codes the proxy examples name, each one haproxy can answer with an errorfile.
constexpr std::string_view kCodes[] = {"400", "401", "403", "404", "408",
                                       "429", "500", "502", "503", "504"};

// haproxy 2.6 takes an errorfile only when the whole answer fits in a buffer with room left
// for rewriting: tune.bufsize (16384) less tune.maxrewrite (1024), by default.
constexpr size_t kHaproxyLimit = 16384 - 1024;

struct Answer {
  std::string statusLine;  // without its CRLF
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  std::string_view field(std::string_view name) const {
    for (const auto& [n, v] : fields)
      if (n == name) return v;
    return {};
  }
};

// The server's answer to GET / with `code` as a proxy's error location asks for it.
Answer answerFor(const Router& router, std::string_view code, std::string_view format) {
  std::vector<HeaderField> headers = {
      {"Host", "localhost"}, {"X-Code", code}, {"X-Original-URI", "/"}};
  if (!format.empty()) headers.push_back({"X-Format", format});
  const ProxyAsk proxy{.code = code,
                       .format = format,
                       .codeCount = 1,
                       .formatCount = format.empty() ? 0 : 1,
                       .forApplication = true};
  Request request{.method = "GET",
                  .target = "/",
                  .path = "/",
                  .query = {},
                  .host = "localhost",
                  .version = 11,
                  .headers = headers,
                  .proxy = &proxy,
                  .pathIsClean = true};
  ResponseBuffer buffer;
  buffer.reset(false);
  router.route(buffer, request);
  std::string bytes;
  buffer.serializeTo(bytes, 11, false, "Thu, 01 Jan 1970 00:00:00 GMT");
  Answer a;
  size_t end = bytes.find("\r\n\r\n");
  std::string_view head(bytes.data(), end);
  a.body = bytes.substr(end + 4);
  size_t line = head.find("\r\n");
  a.statusLine = head.substr(0, line);
  while (line != std::string_view::npos) {
    size_t from = line + 2;
    line = head.find("\r\n", from);
    std::string_view f = head.substr(from, line == std::string_view::npos ? line : line - from);
    size_t colon = f.find(": ");
    a.fields.emplace_back(f.substr(0, colon), f.substr(colon + 2));
  }
  return a;
}

bool writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (out) return true;
  std::fprintf(stderr, "write_pages: cannot write %s\n", path.c_str());
  return false;
}

// An errorfile: the status line as HTTP/1.0, the page's type and what it says to caches and
// crawlers, and a length; the connection closes after it, as haproxy's own pages do.
std::string haproxyFile(const Answer& a) {
  std::string out = "HTTP/1.0" + a.statusLine.substr(a.statusLine.find(' ')) + "\r\n";
  for (std::string_view name : {"Content-Type", "Cache-Control", "X-Robots-Tag"})
    out.append(name).append(": ").append(a.field(name)).append("\r\n");
  out += "Connection: close\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\n\r\n";
  return out + a.body;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_pages DIR\n");
    return 2;
  }
  Result<TemplateSet> templates = buildTemplateSet(templatesFS, "templates/*.html");
  if (!templates.ok()) {
    std::fprintf(stderr, "write_pages: %s\n", templates.error().message.c_str());
    return 1;
  }
  Router router;
  registerRoutes(router, templates.value());
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir / "haproxy", ec);
  if (ec) {
    std::fprintf(stderr, "write_pages: %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  for (std::string_view code : kCodes) {
    const std::string name(code);
    Answer html = answerFor(router, code, {});
    Answer json = answerFor(router, code, "application/json");
    if (html.statusLine.substr(9, 3) != code || json.statusLine.substr(9, 3) != code) {
      std::fprintf(stderr, "write_pages: X-Code %s was answered with %s\n", name.c_str(),
                   html.statusLine.c_str());
      return 1;
    }
    std::string http = haproxyFile(html);
    if (http.size() > kHaproxyLimit) {
      std::fprintf(stderr, "write_pages: %s.http is %zu bytes, more than haproxy takes (%zu)\n",
                   name.c_str(), http.size(), kHaproxyLimit);
      return 1;
    }
    if (!writeFile(dir / (name + ".html"), html.body) ||
        !writeFile(dir / (name + ".json"), json.body) ||
        !writeFile(dir / "haproxy" / (name + ".http"), http))
      return 1;
  }
  return 0;
}
