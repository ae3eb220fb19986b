// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include "byte_sink.hpp"
#include "text.hpp"

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// What a proxy in front asks of the answer in fields of its own, as an error-page backend's
// proxies send them: read in the header's one pass, so that no handler looks them up by name.
// The fields are in Request::headers as well.
struct ProxyAsk {
  std::string_view code;    // the last X-Code's value
  std::string_view format;  // the first X-Format's value
  int codeCount = 0;        // how many X-Code fields came
  int formatCount = 0;      // how many X-Format fields came
  // One of the fields a proxy adds when it asks in place of an application that answered
  // (X-Original-URI, X-Namespace, X-Ingress-Name, X-Service-Name, X-Service-Port) came.
  bool forApplication = false;
};

// What a request without any of those fields asks.
inline constexpr ProxyAsk kNoProxyAsk{};

// One parsed request as handlers see it. Every view stays valid while the handler runs.
struct Request {
  std::string_view method;
  std::string_view target;  // as sent on the request line
  std::string_view path;    // percent-decoded; empty only for an authority-form target
  std::string_view query;   // as sent, without the '?'
  std::string_view host;    // the target's authority if it has one, else the Host header
  int version = 11;         // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::span<const HeaderField> headers;
  const ProxyAsk* proxy = &kNoProxyAsk;  // never null
  // The parse has seen that cleaning the path would leave it as it is; false when unknown.
  bool pathIsClean = false;

  // The value of the first field called `name` (case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
  bool isHead() const { return method == "HEAD"; }
};

// What a handler answers through. The status goes first; the body is then written in pieces.
// A status outside 100-999, or 101, is refused by throwing InvalidStatus: the request ends.
// A body for a status that allows none (204, 205, 304) is refused: write() gives false.
class ResponseWriter : public ByteSink {
 public:
  virtual void addHeader(std::string_view name, std::string_view value) = 0;
  virtual void writeHeader(int status) = 0;
  // Header lines made once and kept for as long as the writer's answers (each
  // "Name: value\r\n", CR, LF and NUL already blanked in values, none of them Connection): laid
  // down as they are, after the fields added before them. `namesType` says one of them is
  // Content-Type. A writer that keeps no such lines adds them as fields, one by one.
  virtual void addHeaderLines(std::string_view lines, bool namesType);
  // The fields of `lines`, as addHeaderLines takes them, then the status: a page's whole
  // header in one call.
  virtual void writeHeaderWithLines(int status, std::string_view lines, bool namesType);

 protected:
  ~ResponseWriter() = default;
};

class InvalidStatus : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;
