// SPDX-License-Identifier: Apache-2.0
// Bytes in, as one or several reads, through the real parser, route table and handlers;
// every answer that comes out is checked, not only the absence of a crash. The framing rules
// are checked against oracles of the fuzzer's own, written apart from the server's code: a
// header block with a fold or a line end other than CRLF, or a Host outside the grammar,
// never reaches a handler and is answered with nothing but a 400 that closes.
#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "byte_classes.hpp"
#include "fuzz_check.hpp"
#include "router.hpp"
#include "routes.hpp"
#include "session.hpp"
#include "template.hpp"

namespace {

class Peer final : public PeerInfo {
 public:
  std::string peerAddress() const override { return "fuzz:0"; }
};

using byte_class::isOws;

constexpr std::string_view kUnreservedAndSubDelims =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=";

bool allOf(std::string_view s, std::string_view set) {
  return s.find_first_not_of(set) == std::string_view::npos;
}

// Host = uri-host [ ":" port ] (RFC 9112 §3.2, RFC 3986 §3.2.2), with the address parser of
// the C library for IPv6. A port with no host is not an authority (RFC 9110 §4.2.1).
bool hostInGrammar(std::string_view value) {
  std::string_view rest;
  if (!value.empty() && value[0] == '[') {
    size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    std::string literal(value.substr(1, close - 1));
    unsigned char address[16];
    bool ipv6 = inet_pton(AF_INET6, literal.c_str(), address) == 1;
    // IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
    size_t dot = literal.find('.');
    bool future = literal.size() > 1 && (literal[0] == 'v' || literal[0] == 'V') &&
                  dot != std::string::npos && dot > 1 &&
                  allOf(literal.substr(1, dot - 1), "0123456789abcdefABCDEF") &&
                  dot + 1 < literal.size() &&
                  allOf(literal.substr(dot + 1), std::string(kUnreservedAndSubDelims) + ":");
    if (!ipv6 && !future) return false;
    rest = value.substr(close + 1);
  } else {
    size_t colon = value.find(':');
    std::string_view host = value.substr(0, colon);
    // reg-name = *( unreserved / pct-encoded / sub-delims )
    for (size_t i = 0; i < host.size(); ++i) {
      if (kUnreservedAndSubDelims.find(host[i]) != std::string_view::npos) continue;
      if (host[i] != '%' || host.size() - i < 3 ||
          !allOf(host.substr(i + 1, 2), "0123456789abcdefABCDEF"))
        return false;
      i += 2;
    }
    if (colon == std::string_view::npos) return true;
    if (host.empty()) return false;
    rest = value.substr(colon);
  }
  return rest.empty() || (rest[0] == ':' && allOf(rest.substr(1), "0123456789"));
}

// RFC 9112 §2.2, §5.2: in a header, every CR is followed by LF, every LF follows a CR, and no
// line begins with SP or HTAB. A byte at the very end decides nothing yet.
bool linesAreClean(std::string_view block) {
  for (size_t i = 0; i < block.size(); ++i) {
    if (block[i] == '\n' && (i == 0 || block[i - 1] != '\r')) return false;
    if (block[i] == '\r' && i + 1 < block.size() && block[i + 1] != '\n') return false;
    if (block[i] == '\n' && i + 1 < block.size() && isOws(block[i + 1])) return false;
  }
  return true;
}

// The Host field lines of a header block, as a recipient reads them.
std::vector<std::string_view> hostFields(std::string_view block) {
  std::vector<std::string_view> hosts;
  size_t at = block.find("\r\n");
  while (at != std::string_view::npos && at + 2 < block.size()) {
    at += 2;
    size_t end = block.find("\r\n", at);
    std::string_view line = block.substr(at, end == std::string_view::npos ? end : end - at);
    size_t colon = line.find(':');
    if (colon == 4 && equalsIgnoreCase(line.substr(0, 4), "host"))
      hosts.push_back(byte_class::trimOws(line.substr(5)));
    at = end;
  }
  return hosts;
}

// What a handler may be asked to answer: a request whose header (from its method to its blank
// line; the views point into it) is clean, with at most one Host, in the grammar.
void checkRequest(const Request& r) {
  const char* start = r.method.data();
  size_t size = 0;
  while (!(start[size] == '\r' && start[size + 1] == '\n' && start[size + 2] == '\r' &&
           start[size + 3] == '\n'))
    ++size;
  std::string_view header(start, size + 4);
  FUZZ_CHECK(linesAreClean(header));
  size_t hosts = 0;
  for (const HeaderField& f : r.headers) {
    if (!equalsIgnoreCase(f.name, "Host")) continue;
    ++hosts;
    FUZZ_CHECK(hostInGrammar(f.value));
  }
  FUZZ_CHECK(hosts <= 1);
  FUZZ_CHECK(hostInGrammar(r.host));
  // A 2xx to CONNECT would open a tunnel through any proxy in front: it never gets this far.
  FUZZ_CHECK(r.method != "CONNECT");
  // RFC 9110 §4.2.1: a target in absolute form names a host.
  if (!r.target.starts_with('/') && r.target != "*") FUZZ_CHECK(!r.host.empty());
}

// What the handler was asked: enough to check its answer's framing.
struct Seen {
  bool head = false;
  bool getOrHead = false;
  bool get = false;
  bool errorPage = false;  // its status comes from its path, whatever the method
};

struct Site {
  Site() : templates(build()) {
    registerRoutes(router, templates);
    // Each request the handlers see is numbered, so the answers' order can be checked.
    handler = [this](ResponseWriter& w, const Request& r) {
      checkRequest(r);
      seen.push_back({r.isHead(), r.method == "GET" || r.isHead(), r.method == "GET",
                      r.path.starts_with("/error/")});
      w.addHeader("X-Seq", std::to_string(seen.size() - 1));
      router.route(w, r);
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
  std::vector<Seen> seen;
};

std::string_view headerValue(std::string_view block, std::string_view name) {
  size_t at = 0;
  while (at < block.size()) {
    size_t end = block.find("\r\n", at);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(at, end - at);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        equalsIgnoreCase(line.substr(0, name.size()), name))
      return line.substr(name.size() + 2);
    at = end + 2;
  }
  return {};
}

// The answers, with their number; the first one's status.
struct Answers {
  size_t count = 0;
  int firstStatus = 0;
  bool firstIsLayers = false;
};

Answers checkAnswers(std::string_view out, const std::vector<Seen>& seen) {
  Answers answers;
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
    FUZZ_CHECK(statusLine.size() >= 13 && statusLine.substr(0, 9) == "HTTP/1.1 " &&
               statusLine[12] == ' ');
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
      FUZZ_CHECK(line.find('\r') == std::string_view::npos &&
                 line.find('\n') == std::string_view::npos);
      FUZZ_CHECK(line.find(':') != std::string_view::npos);
      at = e + 2;
    }
    FUZZ_CHECK(code >= 200);  // no interim answer goes out, asked for or not

    std::string_view seq = headerValue(headers, "X-Seq");
    Seen asked;
    if (seq.empty()) {
      sawLayerAnswer = true;
      FUZZ_CHECK(headerValue(headers, "Connection") == "close");
    } else {
      FUZZ_CHECK(seq == std::to_string(next));  // in request order, one answer each
      asked = seen[next++];
    }
    if (answers.count++ == 0) {
      answers.firstStatus = code;
      answers.firstIsLayers = seq.empty();
    }
    // RFC 9110 §14.2: ranges are for GET; §13.2.2: only a GET or HEAD is answered 304. An
    // error page's status is the one its path names.
    if (code == 206 && !asked.errorPage) FUZZ_CHECK(asked.get);
    if (code == 304 && !asked.errorPage) FUZZ_CHECK(asked.getOrHead);
    std::string_view length = headerValue(headers, "Content-Length");
    // RFC 9110 §15.3.5, §15.3.6, §15.4.5: no content, and a 205 says so; what follows the
    // header is the next answer, which the loop then checks.
    if (code == 204 || code == 304) {
      FUZZ_CHECK(length.empty());
      continue;
    }
    if (code == 205) {
      FUZZ_CHECK(length == "0");
      continue;
    }
    FUZZ_CHECK(!length.empty());
    size_t n = std::stoul(std::string(length));
    if (asked.head) continue;
    if (seq.empty()) {
      // The layer's own answer is the last: its text, "NNN Reason...", or none at all when the
      // request it refuses is a HEAD (no handler saw that one, so it is not in `seen`).
      FUZZ_CHECK(out.empty() || (out.size() == n && out.substr(0, 3) == statusLine.substr(9, 3)));
      out = {};
      continue;
    }
    FUZZ_CHECK(out.size() >= n);
    out.remove_prefix(n);
  }
  FUZZ_CHECK(next <= seen.size());
  return answers;
}

// The first request's header block as the session delimits it (empty lines before it are
// skipped), or what there is of it, and whether it can only be refused with a 400.
bool firstHeaderMustBeRefused(std::string_view input, size_t maxHeaderBytes) {
  size_t start = 0;
  while (start < input.size() && (input[start] == '\r' || input[start] == '\n')) ++start;
  std::string_view rest = input.substr(start);
  size_t end = rest.find("\r\n\r\n");
  std::string_view block = end == std::string_view::npos ? rest : rest.substr(0, end + 4);
  if (block.size() > maxHeaderBytes) return false;  // answered 431 before it is read
  if (!linesAreClean(block)) return true;
  if (end == std::string_view::npos) return false;
  std::vector<std::string_view> hosts = hostFields(block);
  if (hosts.size() > 1) return true;
  return hosts.size() == 1 && !hostInGrammar(hosts[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Site site;
  static Peer peer;
  static SessionScratch scratch;
  if (size == 0) return 0;
  // The first byte decides how the rest is cut into reads: 0 is one read, n cuts every n bytes.
  size_t cut = data[0];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  site.seen.clear();
  SessionLimits limits;
  limits.maxPendingOutput = 4096;  // so that pipelined input also takes the early-stop path
  Session connection(site.handler, peer, limits);
  std::string pending, all, out;
  bool closed = false;
  size_t pos = 0;
  while (pos < input.size() && !closed) {
    size_t chunk = cut == 0 ? input.size() : cut;
    pending.append(input.substr(pos, chunk));
    pos += chunk;
    for (;;) {
      out.clear();
      Session::Progress p = connection.consume(pending.data(), pending.size(), out, scratch);
      FUZZ_CHECK(p.consumed <= pending.size());
      all += out;
      pending.erase(0, p.consumed);
      closed = closed || p.ending != Session::Ending::KeepOpen;
      // What was left after some was used is offered again at once, as a stream does.
      if (closed || p.consumed == 0 || pending.empty()) break;
    }
  }
  Answers answers = checkAnswers(all, site.seen);
  if (firstHeaderMustBeRefused(input, limits.maxHeaderBytes)) {
    FUZZ_CHECK(site.seen.empty());
    FUZZ_CHECK(answers.count == 1 && answers.firstIsLayers && answers.firstStatus == 400);
    FUZZ_CHECK(closed);
  }
  return 0;
}
