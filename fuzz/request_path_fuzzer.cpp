// Bytes in, as one or several reads, through the real parser, route table and handlers;
// every answer that comes out is checked, not only the absence of a crash.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "exchange.hpp"
#include "router.hpp"
#include "routes.hpp"
#include "template.hpp"

namespace {

class Peer final : public PeerInfo {
 public:
  std::string peerAddress() const override { return "fuzz:0"; }
};

struct Site {
  Site() : templates(build()) {
    registerRoutes(router, templates);
    // Each request the handlers see is numbered, so the answers' order can be checked.
    handler = [this](ResponseWriter& w, const Request& r) {
      heads.push_back(r.isHead());
      w.addHeader("X-Seq", std::to_string(heads.size() - 1));
      router.serve(w, r);
    };
  }
  static TemplateSet build() {
    Result<TemplateSet> set = buildTemplateSet(templatesFS, "templates/*.html");
    FUZZ_CHECK(set.ok());
    return std::move(set.value());
  }
  TemplateSet templates;
  Router router;
  Handler handler;
  std::vector<bool> heads;
};

std::string_view headerValue(std::string_view block, std::string_view name) {
  size_t at = 0;
  while (at < block.size()) {
    size_t end = block.find("\r\n", at);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(at, end - at);
    if (line.size() > name.size() && line[name.size()] == ':' && equalsIgnoreCase(line.substr(0, name.size()), name))
      return line.substr(name.size() + 2);
    at = end + 2;
  }
  return {};
}

void checkAnswers(std::string_view out, const std::vector<bool>& heads) {
  size_t next = 0;
  bool sawLayerAnswer = false;
  while (!out.empty()) {
    FUZZ_CHECK(!sawLayerAnswer);  // nothing follows the layer's own closing answer
    size_t end = out.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string_view::npos);
    std::string_view block = out.substr(0, end + 2);
    out.remove_prefix(end + 4);
    size_t lineEnd = block.find("\r\n");
    std::string_view statusLine = block.substr(0, lineEnd);
    FUZZ_CHECK(statusLine.size() >= 13 && statusLine.substr(0, 9) == "HTTP/1.1 " && statusLine[12] == ' ');
    int code = 0;
    for (int i = 9; i < 12; ++i) {
      FUZZ_CHECK(statusLine[i] >= '0' && statusLine[i] <= '9');
      code = code * 10 + (statusLine[i] - '0');
    }
    FUZZ_CHECK(code >= 100 && code <= 999);
    std::string_view headers = block.substr(lineEnd + 2);
    for (size_t at = 0; at < headers.size();) {
      size_t e = headers.find("\r\n", at);
      std::string_view line = headers.substr(at, e - at);
      FUZZ_CHECK(line.find('\r') == std::string_view::npos && line.find('\n') == std::string_view::npos);
      FUZZ_CHECK(line.find(':') != std::string_view::npos);
      at = e + 2;
    }
    if (code < 200) continue;  // interim: the final answer follows

    std::string_view seq = headerValue(headers, "X-Seq");
    bool head = false;
    if (seq.empty()) {
      sawLayerAnswer = true;
      FUZZ_CHECK(headerValue(headers, "Connection") == "close");
    } else {
      FUZZ_CHECK(seq == std::to_string(next));  // in request order, one answer each
      head = heads[next++];
    }
    std::string_view length = headerValue(headers, "Content-Length");
    if (code == 204 || code == 304) {
      FUZZ_CHECK(length.empty());
      continue;
    }
    FUZZ_CHECK(!length.empty());
    size_t n = std::stoul(std::string(length));
    if (head) continue;
    FUZZ_CHECK(out.size() >= n);
    out.remove_prefix(n);
  }
  FUZZ_CHECK(next <= heads.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Site site;
  static Peer peer;
  static ExchangeScratch scratch;
  if (size == 0) return 0;
  // The first byte decides how the rest is cut into reads: 0 is one read, n cuts every n bytes.
  size_t cut = data[0];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  site.heads.clear();
  ExchangeLimits limits;
  limits.maxPendingOutput = 4096;  // so that pipelined input also takes the early-stop path
  Exchange connection(site.handler, peer, limits);
  std::string pending, all, out;
  bool closed = false;
  size_t pos = 0;
  while (pos < input.size() && !closed) {
    size_t chunk = cut == 0 ? input.size() : cut;
    pending.append(input.substr(pos, chunk));
    pos += chunk;
    for (;;) {
      out.clear();
      Exchange::Progress p = connection.consume(pending.data(), pending.size(), out, scratch);
      FUZZ_CHECK(p.consumed <= pending.size());
      all += out;
      pending.erase(0, p.consumed);
      closed = closed || p.close;
      // What was left after some was used is offered again at once, as a stream does.
      if (closed || p.consumed == 0 || pending.empty()) break;
    }
  }
  checkAnswers(all, site.heads);
  return 0;
}
