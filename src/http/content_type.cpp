// SPDX-License-Identifier: Apache-2.0
#include "content_type.hpp"

#include <array>

namespace {

constexpr std::string_view kHtml = kHtmlType;
constexpr std::string_view kText = kTextType;
constexpr std::string_view kBinary = kBinaryType;

// Like browsers, look at no more than the first 512 bytes.
constexpr size_t kSniffedLength = 512;

bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The HTML signatures of the WHATWG sniffing algorithm; each must be followed by a space or '>'.
constexpr std::array<std::string_view, 17> kHtmlSignatures = {"<!DOCTYPE HTML",
                                                              "<HTML",
                                                              "<HEAD",
                                                              "<SCRIPT",
                                                              "<IFRAME",
                                                              "<H1",
                                                              "<DIV",
                                                              "<FONT",
                                                              "<TABLE",
                                                              "<A",
                                                              "<STYLE",
                                                              "<TITLE",
                                                              "<B",
                                                              "<BODY",
                                                              "<BR",
                                                              "<P",
                                                              "<!--"};

bool startsWithSignature(std::string_view data, std::string_view signature) {
  if (data.size() <= signature.size()) return false;
  for (size_t i = 0; i < signature.size(); ++i)
    if (upper(data[i]) != signature[i]) return false;
  char next = data[signature.size()];
  return next == ' ' || next == '>';
}

bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view sniffContentType(std::string_view body) {
  std::string_view data = body.substr(0, kSniffedLength);
  size_t first = 0;
  while (first < data.size() && isSpace(static_cast<unsigned char>(data[first]))) ++first;
  std::string_view rest = data.substr(first);
  // What every page here begins with, and what the first signature matches: found with one
  // compare rather than a walk through the table.
  if (rest.starts_with("<!DOCTYPE html>")) return kHtml;
  for (std::string_view signature : kHtmlSignatures)
    if (startsWithSignature(rest, signature)) return kHtml;
  for (unsigned char c : data)
    if (isBinaryByte(c)) return kBinary;
  return kText;
}

std::optional<std::string_view> openingContentType(std::string_view opening) {
  std::string_view type = sniffContentType(opening);
  // Below the sniffed length, a body that goes on could still show a binary byte, or finish a
  // signature: only HTML, found within the opening, holds whatever follows.
  if (opening.size() >= kSniffedLength || type == kHtml) return type;
  return std::nullopt;
}

std::string_view contentTypeForName(std::string_view name) {
  struct Known {
    std::string_view extension, type;
  };
  static constexpr Known known[] = {
      {".css", "text/css; charset=utf-8"},
      {".html", kHtml},
      {".js", "text/javascript; charset=utf-8"},
      {".txt", kText},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
  };
  for (const Known& k : known)
    if (name.ends_with(k.extension)) return k.type;
  return {};
}
