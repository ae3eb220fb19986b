// SPDX-License-Identifier: Apache-2.0
#pragma once

// Request shapes that a front end and a back end have been known to frame differently, each
// with the one outcome this server gives it. A shape is either refused (the connection then
// ends, so nothing after it can be read as a request of its own), or served with its body
// taken as exactly the bytes the row gives, so that what follows is the next request.
#include <string>
#include <string_view>
#include <vector>

struct SmugglingCase {
  std::string_view name;
  std::string request;          // the header and, when served, exactly its body as framed
  int refusal;                  // the layer's answer, or 0 when the handler serves the request
  size_t bodyLength = 0;        // served: the bytes after the header that are its body
  std::string_view host = "h";  // served: the host the handler is given
  bool closes = false;          // served, and the connection ends after the answer
};

// Where a request's header ends: empty lines before its request line are not part of it.
inline size_t headerEnd(std::string_view request) {
  size_t start = request.find_first_not_of("\r\n");
  return request.find("\r\n\r\n", start) + 4;
}

// The request sent after each shape: when the shape is served, it must be answered as itself.
inline constexpr std::string_view kProbe = "GET /probe HTTP/1.1\r\nHost: p\r\n\r\n";

inline std::vector<SmugglingCase> smugglingCases() {
  using namespace std::string_literals;
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n";
  const std::string post = "POST / HTTP/1.1\r\nHost: h\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n";
  const std::string body = "5\r\nhello\r\n0\r\n\r\n";  // 15 bytes
  return {
      // Content-Length and Transfer-Encoding (RFC 9112 §6.1-6.3, RFC 9110 §8.6).
      {"Content-Length", post + "Content-Length: 5\r\n\r\nhello", 0, 5},
      {"Content-Length twice, the same value",
       post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 0, 5},
      {"Content-Length as a list of one value", post + "Content-Length: 5, 5\r\n\r\nhello", 0, 5},
      {"Content-Length twice, different values",
       post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello", 400},
      {"Content-Length as a list of two values", post + "Content-Length: 5, 6\r\n\r\nhello", 400},
      {"Content-Length with a sign", post + "Content-Length: +5\r\n\r\nhello", 400},
      {"Content-Length empty", post + "Content-Length:\r\n\r\n", 400},
      {"Content-Length then Transfer-Encoding",
       post + "Content-Length: 15\r\nTransfer-Encoding: chunked\r\n\r\n" + body, 400},
      {"Transfer-Encoding then Content-Length", chunked + "Content-Length: 15\r\n\r\n" + body, 400},
      {"Content-Length 0 and chunked", chunked + "Content-Length: 0\r\n\r\n" + body, 400},
      {"chunked", chunked + "\r\n" + body, 0, 15},
      {"chunked in capitals", post + "Transfer-Encoding: CHUNKED\r\n\r\n" + body, 0, 15},
      // A list with an empty element is read as chunked by some and refused by others: only
      // exactly chunked frames a body.
      {"chunked with an empty list element", post + "Transfer-Encoding: chunked,\r\n\r\n" + body,
       400},
      {"an empty list element before chunked", post + "Transfer-Encoding: ,chunked\r\n\r\n" + body,
       400},
      {"chunked with two empty list elements", post + "Transfer-Encoding: chunked,,\r\n\r\n" + body,
       400},
      {"chunked with an empty element of white space",
       post + "Transfer-Encoding: chunked, \r\n\r\n" + body, 400},
      {"chunked, then an empty Transfer-Encoding", chunked + "Transfer-Encoding:\r\n\r\n" + body,
       400},
      {"chunked twice in one field", post + "Transfer-Encoding: chunked, chunked\r\n\r\n" + body,
       400},
      {"chunked in two fields", chunked + "Transfer-Encoding: chunked\r\n\r\n" + body, 400},
      {"chunked before another coding", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + body,
       400},
      {"another coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + body,
       501},
      {"a coding that only looks like chunked", post + "Transfer-Encoding: xchunked\r\n\r\n" + body,
       501},
      {"chunked with a parameter", post + "Transfer-Encoding: chunked;q=1\r\n\r\n" + body, 501},
      {"empty Transfer-Encoding", post + "Transfer-Encoding:\r\n\r\n" + body, 400},
      {"chunked from an HTTP/1.0 client",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + body, 0, 15, "", true},

      // Obsolete line folding, wherever it stands (RFC 9112 §5.2, §2.2).
      {"fold before the first field", "GET / HTTP/1.1\r\n Host: h\r\n\r\n", 400},
      {"tab fold before the first field", "GET / HTTP/1.1\r\n\tX: y\r\nHost: h\r\n\r\n", 400},
      {"fold of a value", get + "X: a\r\n b\r\n\r\n", 400},
      {"tab fold of a value", get + "X: a\r\n\tb\r\n\r\n", 400},
      {"fold of nothing but white space", get + "X: a\r\n \r\n\r\n", 400},
      {"fold of an empty Transfer-Encoding", post + "Transfer-Encoding:\r\n chunked\r\n\r\n" + body,
       400},
      {"fold of an empty Content-Length", post + "Content-Length:\r\n 5\r\n\r\nhello", 400},
      {"fold of an empty Host", "GET / HTTP/1.1\r\nHost:\r\n h\r\n\r\n", 400},
      {"tab fold of an empty field", get + "X:\r\n\tb\r\n\r\n", 400},
      {"fold in a trailer", chunked + "\r\n0\r\nX: a\r\n b\r\n\r\n", 400},

      // White space around names and values (RFC 9112 §5.1, §3).
      {"space before a colon", post + "Content-Length : 5\r\n\r\nhello", 400},
      {"tab before a colon", post + "Transfer-Encoding\t: chunked\r\n\r\n" + body, 400},
      {"space inside a field name", post + "Content Length: 5\r\n\r\nhello", 400},
      {"white space around a value", post + "Content-Length: \t5 \t\r\n\r\nhello", 0, 5},
      {"no white space after a colon", post + "Transfer-Encoding:chunked\r\n\r\n" + body, 0, 15},
      {"white space around the Host", "GET / HTTP/1.1\r\nHost: \th \t\r\n\r\n", 0, 0, "h"},
      {"white space inside the Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"two spaces in the request line", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"a space ending the request line", "GET / HTTP/1.1 \r\nHost: h\r\n\r\n", 400},

      // Line ends other than CRLF (RFC 9112 §2.2).
      {"bare LF ending the request line", "GET / HTTP/1.1\nHost: h\r\n\r\n", 400},
      {"bare LF ending a field", get + "X: a\n\r\n", 400},
      {"bare CR inside a value", get + "X: a\rb\r\n\r\n", 400},
      {"CR CR LF ending a field", get + "X: a\r\r\n\r\n", 400},
      {"bare LF ending a chunk size", chunked + "\r\n5\nhello\r\n0\r\n\r\n", 400},
      {"bare LF after chunk data", chunked + "\r\n5\r\nhello\n0\r\n\r\n", 400},
      {"bare CR in a chunk extension", chunked + "\r\n5;a\r=b\r\nhello\r\n0\r\n\r\n", 400},
      {"bare LF in a trailer", chunked + "\r\n0\r\nX: a\nY: b\r\n\r\n", 400},
      {"bare LF ending the trailers", chunked + "\r\n0\r\n\n", 400},
      {"empty lines before the request line", "\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", 0, 0},
      {"a bare LF before the request line", "\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", 0, 0},

      // Chunk extensions and trailers (RFC 9112 §7.1).
      {"chunk extension", chunked + "\r\n5;name=value\r\nhello\r\n0\r\n\r\n", 0, 26},
      {"chunk extension, quoted", chunked + "\r\n5;n=\"a \\\"b\\\" ;c\"\r\nhello\r\n0\r\n\r\n", 0,
       30},
      {"chunk extensions with white space", chunked + "\r\n5 ; n = v;m\r\nhello\r\n0\r\n\r\n", 0,
       25},
      {"chunk extension on the last chunk", chunked + "\r\n5\r\nhello\r\n0;last\r\n\r\n", 0, 20},
      {"chunk extension without a name", chunked + "\r\n5;\r\nhello\r\n0\r\n\r\n", 400},
      {"chunk extension without a value", chunked + "\r\n5;n=\r\nhello\r\n0\r\n\r\n", 400},
      {"chunk extension with an open quote", chunked + "\r\n5;n=\"v\r\nhello\r\n0\r\n\r\n", 400},
      {"white space ending a chunk size", chunked + "\r\n5 \r\nhello\r\n0\r\n\r\n", 400},
      {"chunk size with 0x", chunked + "\r\n0x5\r\nhello\r\n0\r\n\r\n", 400},
      {"negative chunk size", chunked + "\r\n-5\r\nhello\r\n0\r\n\r\n", 400},
      {"chunk size beyond 64 bits", chunked + "\r\n10000000000000005\r\nhello\r\n0\r\n\r\n", 400},
      {"chunk sizes with leading zeros", chunked + "\r\n0005\r\nhello\r\n000\r\n\r\n", 0, 20},
      {"chunk data longer than its size", chunked + "\r\n3\r\nhello\r\n0\r\n\r\n", 400},
      {"chunk data shorter than its size", chunked + "\r\n7\r\nhello\r\n0\r\n\r\n", 400},
      {"trailer field", chunked + "\r\n0\r\nX-Trailer: t\r\n\r\n", 0, 19},
      // RFC 9110 §6.5.1: framing cannot come after the content. Once the last chunk is read it
      // can change nothing, so it is dropped with the rest of the trailers (§6.5) and the
      // request served; a routing field would name another resource, and is refused.
      {"Content-Length in a trailer", chunked + "\r\n0\r\nContent-Length: 5\r\n\r\n", 0,
       std::string_view("0\r\nContent-Length: 5\r\n\r\n").size()},
      {"Transfer-Encoding in a trailer", chunked + "\r\n0\r\nTransfer-Encoding: chunked\r\n\r\n", 0,
       std::string_view("0\r\nTransfer-Encoding: chunked\r\n\r\n").size()},
      {"framing fields in the trailers of a body",
       chunked + "\r\n" +
           "5\r\nhello\r\n0\r\ncontent-length: 99\r\nX: y\r\nTRANSFER-ENCODING: gzip\r\n\r\n",
       0,
       std::string_view(
           "5\r\nhello\r\n0\r\ncontent-length: 99\r\nX: y\r\nTRANSFER-ENCODING: gzip\r\n\r\n")
           .size()},
      {"Host in a trailer", chunked + "\r\n0\r\nhost: other\r\n\r\n", 400},
      {"trailer without a colon", chunked + "\r\n0\r\nX\r\n\r\n", 400},
      {"trailer with a space before its colon", chunked + "\r\n0\r\nX : t\r\n\r\n", 400},
      {"NUL in a trailer", chunked + "\r\n0\r\nX: a\0b\r\n\r\n"s, 400},

      // Connection (RFC 9110 §7.6.1): an option that is not a token names nothing, and is
      // passed over; the ones that are still count.
      {"a Connection option that is not a token", get + "Connection: keep-al(ive\r\n\r\n", 0, 0},
      {"two words in one Connection option", get + "Connection: a b\r\n\r\n", 0, 0},
      {"close beside an option that is not a token", get + "Connection: x(y, close\r\n\r\n", 0, 0,
       "h", true},

      // Host (RFC 9112 §3.2, RFC 3986 §3.2.2).
      {"two Host fields, the same", get + "Host: h\r\n\r\n", 400},
      {"two Host fields, different", get + "Host: i\r\n\r\n", 400},
      {"an empty Host and another", "GET / HTTP/1.1\r\nHost:\r\nHost: h\r\n\r\n", 400},
      {"a list in Host", "GET / HTTP/1.1\r\nHost: a, b\r\n\r\n", 400},
      {"absolute-form naming another host", "GET http://other/ HTTP/1.1\r\nHost: h\r\n\r\n", 0, 0,
       "other"},
      {"absolute-form with an empty host", "GET http:/// HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"absolute-form with a port and no host", "GET http://:80/ HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"an empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 0, 0, ""},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 0, 0, "", true},
      {"Host with a port that is not digits", "GET / HTTP/1.1\r\nHost: h:8a\r\n\r\n", 400},
      {"Host with a second colon", "GET / HTTP/1.1\r\nHost: a:b:c\r\n\r\n", 400},
      {"Host with a port and no host", "GET / HTTP/1.1\r\nHost: :80\r\n\r\n", 400},
      {"Host with an IPv6 literal and a port", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 0, 0,
       "[::1]:8080"},
      {"Host with an IPv4 address in brackets", "GET / HTTP/1.1\r\nHost: [127.0.0.1]\r\n\r\n", 400},
      {"Host with an IPv6 address without brackets", "GET / HTTP/1.1\r\nHost: ::1\r\n\r\n", 400},
  };
}
