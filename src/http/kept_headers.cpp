// SPDX-License-Identifier: Apache-2.0
#include "kept_headers.hpp"

#include "response.hpp"

TypeKind typeKind(std::string_view sniffed) {
  if (sniffed.empty()) return kUntyped;
  // Sniffing and the pages' openings give its own views; any other type said for an opening is
  // matched by its bytes.
  if (sniffed.data() == kHtmlType.data()) return kHtml;
  if (sniffed.data() == kTextType.data()) return kText;
  if (sniffed.data() == kBinaryType.data()) return kBinary;
  if (sniffed == kHtmlType) return kHtml;
  if (sniffed == kTextType) return kText;
  if (sniffed == kBinaryType) return kBinary;
  return kOtherType;
}

namespace {

// Lays down an answer's opening for `status`, with `date`, and the type's line when one was
// sniffed; it ends where the Content-Length digits go when the status allows a body. Returns
// where the date's value starts.
size_t makeOpening(std::string& out, int status, std::string_view sniffed, std::string_view date) {
  out.clear();
  appendStatusLine(out, status);
  out += "Date: ";
  size_t dateAt = out.size();
  out += date;
  // RFC 9110 §15.3.6: a 205 says its content is empty (a 204 must not, §8.6).
  if (!bodyAllowed(status)) {
    out += status == 205 ? "\r\nContent-Length: 0\r\n" : "\r\n";
    return dateAt;
  }
  if (!sniffed.empty()) {
    out += "\r\nContent-Type: ";
    out += sniffed;
  }
  out += "\r\nContent-Length: ";
  return dateAt;
}

}  // namespace

KeptHeaders::Opening& KeptHeaders::find(int status, int kind, std::string_view sniffed,
                                        std::string_view date) {
  Opening* o = &openings_[lastOpening_];
  if (o->status != status || o->type != kind) [[unlikely]] {
    size_t found = 0;
    while (found < kOpenings &&
           (openings_[found].status != status || openings_[found].type != kind))
      ++found;
    if (found == kOpenings) {
      found = nextOpening_;
      nextOpening_ = (nextOpening_ + 1) % kOpenings;
      openings_[found].status = 0;
    }
    lastOpening_ = found;
    o = &openings_[found];
  }
  if (o->status == 0 || o->dateSize != date.size()) [[unlikely]] {
    o->status = status;
    o->type = kind;
    o->dateAt = makeOpening(o->bytes, status, sniffed, date);
    o->dateSize = date.size();
    o->openingSize = o->bytes.size();
    o->restFor = nullptr;
    return *o;
  }
  // The date changes once a second; writing it in again costs less than asking whether it did.
  char* at = o->bytes.data() + o->dateAt;
  if (date.size() == kHttpDateSize)
    std::memcpy(at, date.data(), kHttpDateSize);
  else
    std::memcpy(at, date.data(), date.size());
  return *o;
}

std::string_view KeptHeaders::opening(int status, int kind, std::string_view sniffed,
                                      std::string_view date) {
  const Opening& o = find(status, kind, sniffed, date);
  return std::string_view(o.bytes).substr(0, o.openingSize);
}

std::string_view KeptHeaders::otherOpening(int status, std::string_view sniffed,
                                           std::string_view date) {
  makeOpening(otherOpening_, status, sniffed, date);
  return otherOpening_;
}

std::string_view KeptHeaders::wholeHeader(int status, int kind, std::string_view sniffed,
                                          std::string_view date, std::string_view connection,
                                          size_t length, std::string_view lines) {
  Opening& o = find(status, kind, sniffed, date);
  bool withBody = bodyAllowed(status);
  if (!withBody) length = 0;
  // The Connection line and the lines are known by their address.
  if (o.restFor == (connection.empty() ? o.bytes.data() : connection.data()) &&
      o.restLength == length && o.restLines == lines.size() &&
      (lines.empty() || o.restLinesAt == lines.data()))
    return o.bytes;
  o.bytes.resize(o.openingSize);
  if (withBody) {
    o.bytes += Decimal(length).view();
    o.bytes += "\r\n";
  }
  o.bytes += connection;
  o.bytes += lines;
  o.bytes += "\r\n";
  // The bytes' own address is known only now that they may have grown.
  o.restFor = connection.empty() ? o.bytes.data() : connection.data();
  o.restLength = length;
  o.restLinesAt = lines.data();
  o.restLines = lines.size();
  return o.bytes;
}
