// SPDX-License-Identifier: Apache-2.0
#include "session.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>

#include "header_framing.hpp"
#include "host.hpp"
#include "layer_answers.hpp"
#include "log.hpp"
#include "path.hpp"
#include "request_target.hpp"

namespace {

// The parts of a request target, whose bytes the request line's parse checked, with its path
// as `path`: the raw path itself, unless a '%' asks for it to be decoded into `decoded`.
std::optional<RequestTarget> decodeTarget(const RequestHead& head, std::string& decoded,
                                          std::string_view& path) {
  std::optional<RequestTarget> target =
      splitRequestTarget(head.target, head.method == "CONNECT", head.targetHasQuery);
  if (!target) return std::nullopt;
  path = target->rawPath;
  if (!head.targetHasPercent) return target;
  decoded.clear();
  if (!percentDecode(target->rawPath, decoded)) return std::nullopt;
  path = decoded;
  return target;
}

}  // namespace

Session::Session(const Handler& handler, const PeerInfo& peer, SessionLimits limits)
    : handler_(handler),
      peer_(peer),
      limits_(limits),
      parser_(limits.maxDiscardedBody,
              static_cast<std::uint32_t>(std::min<size_t>(limits.maxHeaderBytes, UINT32_MAX))) {}

void Session::endRequest() {
  phase_ = Phase::Idle;
  saved_.reset();
}

void Session::answerErrorAndClose(std::string& out, int status, std::string_view detail,
                                  SessionScratch& s, bool headRequest) {
  appendRefusal(out, status, detail, s.today, headRequest);
  beginClosing(false);
}

void Session::answerBeforeBodyEnds(std::string& out, SessionScratch& s) {
  // Between calls, a request whose body is still arriving is always the saved one.
  if (phase_ != Phase::Body || !saved_) return;
  s.today = s.date.current();
  answer(out, true, s);
  settle(false);
}

void Session::answerHeaderTooLarge(std::string& out, SessionScratch& s) {
  s.today = s.date.current();
  answerErrorAndClose(out, 431, "request header too large", s);
  settle(false);
}

namespace {

// An origin-form target with nothing to split off and no escapes: its path is the target. A
// header the parser took never has an empty one.
bool plainOrigin(const RequestHead& h) {
  return h.target[0] == '/' && !h.targetHasQuery && !h.targetHasPercent;
}

// The request nearly every client sends: one Host that is a plain name, no transfer coding,
// and a plain origin-form target. No rule of checkHeader() can refuse it.
bool isPlain(const RequestHead& h) {
  return h.hostCount == 1 && h.hostIsRegName && h.transferEncodingCount == 0 && plainOrigin(h) &&
         h.method != "CONNECT";
}

// The parts of a plain request's target: a path and nothing else.
constexpr RequestTarget kOriginForm{};

// The one request the handler sees for a header, whether or not a body follows it: its
// parse, its target as checked, its path (decoded if it needed to be) and its fields.
// `pathIsClean`: as cleanOrigin() says, or as the caller already knows.
Request requestFrom(const RequestHead& h, const RequestTarget& target, std::string_view path,
                    std::span<const HeaderField> fields, bool pathIsClean) {
  return {.method = h.method,
          .target = h.target,
          .path = path,
          .query = target.query,
          .host = target.hasAuthority ? target.authority : h.host,
          .version = h.version,
          .headers = fields,
          .proxy = &h.proxy,
          .pathIsClean = pathIsClean};
}

// A plain origin-form target with no slash pair is a clean path.
bool cleanOrigin(const RequestHead& h) { return plainOrigin(h) && h.targetHasNoSlashPair; }

void takePlainTarget(const RequestHead& h, SessionScratch& s) {
  s.target.emplace().rawPath = h.target;
  s.path = h.target;
}

}  // namespace

bool Session::checkHeader(std::string& out, SessionScratch& s, bool otherVersion) {
  const RequestHead& h = parser_.head();
  if (!otherVersion && isPlain(h)) return takePlainTarget(h, s), true;
  const bool head = h.method == "HEAD";
  // RFC 9112 §3.2: more than one Host, or one that is not uri-host [ ":" port ], is a 400.
  if (h.hostCount > 1)
    return answerErrorAndClose(out, 400, "more than one Host header", s, head), false;
  if (!validHost(h.host))
    return answerErrorAndClose(out, 400, "invalid Host header", s, head), false;
  if (otherVersion) return answerErrorAndClose(out, 505, "", s, head), false;
  if (h.version >= 11 && h.hostCount == 0)
    return answerErrorAndClose(out, 400, "missing Host header", s, head), false;
  // RFC 9112 §6.3: both framings at once is how requests are smuggled.
  if (h.contentLengthCount > 0 && h.transferEncodingCount > 0)
    return answerErrorAndClose(out, 400, "both Content-Length and Transfer-Encoding", s, head),
           false;
  if (h.emptyCoding)
    return answerErrorAndClose(out, 400, "empty Transfer-Encoding", s, head), false;
  // RFC 9112 §6.3, §7.1: the body's length is known only when chunked is the final coding,
  // applied once.
  if (h.chunkedCount > 0 && !h.lastCodingChunked)
    return answerErrorAndClose(out, 400, "chunked is not the final transfer coding", s, head),
           false;
  if (h.chunkedCount > 1)
    return answerErrorAndClose(out, 400, "chunked applied more than once", s, head), false;
  if (h.unsupportedCoding)
    return answerErrorAndClose(out, 501, "unsupported transfer coding", s, head), false;
  // RFC 9110 §9.3.6: any 2xx to CONNECT tells the client, and every proxy on the way, that a
  // tunnel is open, and whatever follows on the connection would pass through them unchecked.
  // This server tunnels nothing, for any target, so the method is not implemented (§9.1,
  // §15.6.2) rather than not allowed on one resource (405 would need an Allow naming the
  // methods each target takes, and here every other method takes every target).
  if (h.method == "CONNECT")
    return answerErrorAndClose(out, 501, "CONNECT is not supported", s, head), false;
  s.target = decodeTarget(h, s.decodedPath, s.path);
  if (!s.target) return answerErrorAndClose(out, 400, "malformed request target", s, head), false;
  return true;
}

size_t Session::readRestOfHeader(char* head, size_t size, std::string& out, SessionScratch& s) {
  // Only the bytes not judged before are looked at until the header's end comes, and then it
  // is read whole.
  const Result<size_t, ParseRefusal> scan =
      scanHeader({head, size}, scanned_ >= 3 ? scanned_ - 3 : 0);
  if (!scan) return afterParse(scan.error(), head, size, out, s);
  if (*scan == std::string_view::npos)
    return afterParse(ParseProgress{ParseStatus::NeedMore}, head, size, out, s);
  return afterParse(parser_.parseHeader(head, size, s.fields), head, size, out, s);
}

size_t Session::afterParse(const ParseOutcome& o, char* head, size_t size, std::string& out,
                           SessionScratch& s) {
  std::string_view text(head, size);
  // Refused on the line breaks alone, before the blank line came.
  if (!o && o.error().used == 0) return answerErrorAndClose(out, 400, o.error().detail, s), 0;
  if (o && o->status == ParseStatus::NeedMore) {
    if (Result<void, ParseRefusal> line = lineCheck_.check(text); !line.ok())
      return answerErrorAndClose(out, 400, line.error().detail, s), 0;
    phase_ = Phase::Header;
    scanned_ = size;
    if (size > limits_.maxHeaderBytes)
      answerErrorAndClose(out, 431, "request header too large", s, text.starts_with("HEAD "));
    return 0;
  }
  scanned_ = 0;
  lineCheck_.reset();
  const size_t headerSize = o ? o->used : o.error().used;
  // The parse of this header has read its method, unless its request line was refused.
  const bool headRequest = parser_.head().method == "HEAD";
  if (headerSize > limits_.maxHeaderBytes)
    return answerErrorAndClose(out, 431, "request header too large", s, headRequest), 0;
  if (!o && o.error().fault == ParseRefusal::Fault::Malformed)
    return answerErrorAndClose(out, 400, o.error().detail, s, headRequest), 0;
  phase_ = Phase::Body;
  // A header refused for its version alone is answered there, after the checks of its Host.
  if (!checkHeader(out, s, !o)) return 0;

  if (o->status == ParseStatus::Done) {
    answer(out, false, s);
    if (phase_ != Phase::Closing) endRequest();
    return headerSize;
  }
  const RequestHead& h = parser_.head();
  // A body that is all here already is read as it would be without Expect: the request
  // pipelined after it is then served too (RFC 9110 §10.1.1 lets the 100 be left out).
  const bool bodyHere = h.transferEncodingCount == 0 && h.contentLength <= size - headerSize;
  if (h.contentLength > limits_.maxDiscardedBody || (h.expectContinue && !bodyHere)) {
    // Answer at once rather than wait for a body that may never come, and close, as the
    // body is left unread (RFC 9110 §10.1.1).
    answer(out, true, s);
    return headerSize;
  }
  size_t used = headerSize + readBody(head + headerSize, size - headerSize, out, s);
  // The body goes on in later calls: keep the header, whose views die with this input.
  if (phase_ == Phase::Body) save(head, headerSize, s);
  return used;
}

namespace {

// `view` moved from the bytes at `from` to their copy at `to`, if it points into them.
std::string_view moved(std::string_view view, const char* from, size_t size, const char* to) {
  std::less_equal<const char*> notAfter;
  if (view.empty() || !notAfter(from, view.data()) ||
      !notAfter(view.data() + view.size(), from + size))
    return view;
  return {to + (view.data() - from), view.size()};
}

}  // namespace

void Session::save(const char* header, size_t size, SessionScratch& s) {
  saved_ = std::make_unique<Saved>();
  Saved& k = *saved_;
  k.header.assign(header, size);
  const char* to = k.header.data();
  auto move = [&](std::string_view v) { return moved(v, header, size, to); };
  k.head = parser_.head();
  k.head.method = move(k.head.method);
  k.head.target = move(k.head.target);
  k.head.host = move(k.head.host);
  k.head.proxy.code = move(k.head.proxy.code);
  k.head.proxy.format = move(k.head.proxy.format);
  k.fields.reserve(s.fields.size());
  for (const HeaderField& f : s.fields) k.fields.push_back({move(f.name), move(f.value)});
  k.target = *s.target;
  k.target.rawPath = move(k.target.rawPath);
  k.target.query = move(k.target.query);
  k.target.authority = move(k.target.authority);
  k.decodedPath.assign(s.path);
}

size_t Session::readBody(const char* data, size_t size, std::string& out, SessionScratch& s) {
  if (size == 0) return 0;
  const ParseOutcome o = parser_.readBody(data, size);
  if (!o) {
    answerErrorAndClose(out, 400, o.error().detail, s,
                        (saved_ ? saved_->head : parser_.head()).method == "HEAD");
    return o.error().used;
  }
  switch (o->status) {
    case ParseStatus::NeedBody:
    case ParseStatus::NeedMore:
      break;
    case ParseStatus::TooLarge:
      answer(out, true, s);
      break;
    case ParseStatus::Done:
      answer(out, false, s);
      if (phase_ != Phase::Closing) endRequest();
      break;
  }
  return o->used;
}

void Session::answer(std::string& out, bool forceClose, SessionScratch& s) {
  // The views of a request whose body spanned calls point into its saved copy; any other's
  // point into this call's input and scratch.
  if (saved_) {
    const Saved& k = *saved_;
    return respond(out, forceClose, s,
                   requestFrom(k.head, k.target, k.decodedPath, k.fields, cleanOrigin(k.head)),
                   k.head);
  }
  const RequestHead& h = parser_.head();
  respond(out, forceClose, s, requestFrom(h, *s.target, s.path, s.fields, cleanOrigin(h)), h);
}

void Session::respond(std::string& out, bool forceClose, SessionScratch& s, const Request& request,
                      const RequestHead& h) {
  if (forceClose) beginClosing(false);
  // RFC 9112 §6.1: a chunked HTTP/1.0 request has faulty framing; answer it, then close.
  bool keepAlive = h.keepAlive && !forceClose && !closeAfterCurrent_ &&
                   !(h.version < 11 && h.transferEncodingCount);
  ResponseBuffer& response = s.response;
  response.reset(request.isHead());
  try {
    handler_(response, request);
  } catch (const std::bad_alloc&) {
    throw;  // The connection's owner drops it and says so once per burst.
  } catch (const std::exception& e) {
    // Any client can cause one (/error/000): only a few a second are written.
    if (mayLogClientLine())
      logLine("http: fault serving " + peer_.peerAddress() + ": " + e.what(), LogPriority::Warning);
    beginClosing(false);
    return;
  } catch (...) {
    if (mayLogClientLine())
      logLine("http: fault serving " + peer_.peerAddress() + ": unknown exception",
              LogPriority::Warning);
    beginClosing(false);
    return;
  }
  bool close = !keepAlive || response.wantsClose();
  response.serializeTo(out, request.version, close, s.today);
  if (close) beginClosing(!h.keepAlive && !forceClose);
}

Session::Progress Session::consume(char* data, size_t size, std::string& out, SessionScratch& s) {
  s.today = s.date.current();
  const size_t owedAtMost = std::max<size_t>(std::min(limits_.maxPendingOutput, s.outputRoom), 1);
  size_t pos = 0;
  while (pos < size && phase_ != Phase::Closing) {
    if (phase_ != Phase::Body) {
      // Answers already fill the output, or the memory left for it: the rest waits until they
      // are written.
      if (out.size() >= owedAtMost) break;
      // RFC 9112 §2.2: empty lines before a request line are ignored, a bare LF among them
      // too (a recipient may take LF alone for a line's end), but a CR must begin a CRLF
      // there as everywhere else.
      if (!headerBegun() && data[pos] != '\n' && data[pos] != '\r') {
        phase_ = Phase::Idle;  // until the parse below says how far the request came
      } else if (!headerBegun()) {
        for (;;) {
          if (pos < size && data[pos] == '\n') {
            ++pos;
          } else if (size - pos >= 2 && data[pos] == '\r' && data[pos + 1] == '\n') {
            pos += 2;
          } else {
            break;
          }
          phase_ = Phase::BlankLines;
        }
        if (pos == size) break;
        if (data[pos] == '\r' && pos + 1 == size) {
          phase_ = Phase::BlankLines;  // the byte that decides it is still to come
          break;
        }
        if (data[pos] == '\r') {
          answerErrorAndClose(out, 400, "bare CR or LF", s);
          break;
        }
        phase_ = Phase::Idle;
      }
    }
    char* const head = data + pos;
    const size_t rest = size - pos;
    size_t used;
    if (phase_ == Phase::Body) {
      used = readBody(head, rest, out, s);
    } else if (headerBegun()) {
      used = readRestOfHeader(head, rest, out, s);
    } else {
      // The header begins in this input, as nearly every one does: one pass reads it, judging
      // its line breaks as it goes. And nearly every one is whole, plain and has no body: it
      // is answered at once, with nothing of an earlier header to forget, nor anything to
      // keep for a later call.
      const ParseOutcome o = parser_.parseHeader(head, rest, s.fields);
      const RequestHead& h = parser_.head();
      if (o && o->status == ParseStatus::Done && o->used <= limits_.maxHeaderBytes && isPlain(h)) {
        // A plain request's target is a plain origin (cleanOrigin() but for the slash pair).
        const Request request =
            requestFrom(h, kOriginForm, h.target, s.fields, h.targetHasNoSlashPair);
        respond(out, false, s, request, h);
        used = o->used;
      } else {
        used = afterParse(o, head, rest, out, s);
      }
    }
    if (used == 0) break;
    pos += used;
  }
  if (phase_ == Phase::Closing) {
    settle(pos != size);
  } else if (phase_ == Phase::Idle && pos < size) {
    // Input left for a later call is the start of a request still to be read.
    phase_ = Phase::Header;
  }
  return {pos, phase_, ending_};
}
