// SPDX-License-Identifier: Apache-2.0
#pragma once

// Strict readers of the JSON and XML forms of a page, written apart from the server's
// escaping code: a flat JSON object (RFC 8259) of strings and numbers, and an XML 1.0 document
// of one element holding elements of text. Each gives the decoded texts by name, or nothing
// when the bytes are not exactly what the grammar allows (UTF-8 included).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace form_check {

using Fields = std::map<std::string, std::string>;

inline void appendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one UTF-8 scalar value at `i` (shortest form, no surrogates, at most U+10FFFF).
inline std::optional<std::uint32_t> nextScalar(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return ++i, b0;
  int n = -1;  // continuation bytes that follow
  if (b0 >= 0xC2 && b0 <= 0xDF) n = 1;
  if (b0 >= 0xE0 && b0 <= 0xEF) n = 2;
  if (b0 >= 0xF0 && b0 <= 0xF4) n = 3;
  if (n < 0 || i + static_cast<size_t>(n) >= s.size()) return std::nullopt;
  std::uint32_t c = b0 & (0x3F >> n);
  for (int k = 1; k <= n; ++k) {
    const unsigned char b = byte(i + static_cast<size_t>(k));
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = c << 6 | (b & 0x3F);
  }
  const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
  if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  i += static_cast<size_t>(n) + 1;
  return c;
}

inline bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (!nextScalar(s, i)) return false;
  return true;
}

class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : s_(s) {}

  std::optional<Fields> object() {
    Fields fields;
    ws();
    if (!take('{')) return std::nullopt;
    ws();
    if (!take('}')) {
      for (;;) {
        ws();
        auto name = string();
        if (!name) return std::nullopt;
        ws();
        if (!take(':')) return std::nullopt;
        ws();
        std::optional<std::string> value = peek() == '"' ? string() : number();
        if (!value || fields.count(*name)) return std::nullopt;
        fields[*name] = *value;
        ws();
        if (take('}')) break;
        if (!take(',')) return std::nullopt;
      }
    }
    ws();
    if (at_ != s_.size()) return std::nullopt;
    return fields;
  }

 private:
  char peek() const { return at_ < s_.size() ? s_[at_] : '\0'; }
  bool take(char c) {
    if (peek() != c || at_ >= s_.size()) return false;
    return ++at_, true;
  }
  void ws() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
      ++at_;
  }
  std::optional<std::uint32_t> hex4() {
    if (s_.size() - at_ < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[at_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return std::nullopt;
    }
    return v;
  }
  std::optional<std::string> string() {
    if (!take('"')) return std::nullopt;
    std::string out;
    for (;;) {
      if (at_ >= s_.size()) return std::nullopt;
      const unsigned char c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') return ++at_, out;
      if (c < 0x20) return std::nullopt;
      if (c == '\\') {
        ++at_;
        if (at_ >= s_.size()) return std::nullopt;
        const char e = s_[at_++];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            auto u = hex4();
            if (!u) return std::nullopt;
            std::uint32_t cp = *u;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (!take('\\') || !take('u')) return std::nullopt;
              auto low = hex4();
              if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              return std::nullopt;
            }
            appendUtf8(out, cp);
            break;
          }
          default:
            return std::nullopt;
        }
        continue;
      }
      size_t from = at_;
      if (!nextScalar(s_, at_)) return std::nullopt;
      out.append(s_.substr(from, at_ - from));
    }
  }
  // int [frac] [exp], as text.
  std::optional<std::string> number() {
    size_t from = at_;
    take('-');
    if (take('0')) {
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++at_;
    } else {
      return std::nullopt;
    }
    if (take('.')) {
      if (!(peek() >= '0' && peek() <= '9')) return std::nullopt;
      while (peek() >= '0' && peek() <= '9') ++at_;
    }
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!(peek() >= '0' && peek() <= '9')) return std::nullopt;
      while (peek() >= '0' && peek() <= '9') ++at_;
    }
    return std::string(s_.substr(from, at_ - from));
  }

  std::string_view s_;
  size_t at_ = 0;
};

inline std::optional<Fields> readJson(std::string_view s) { return JsonReader(s).object(); }

// XML 1.0 §2.2 Char.
inline bool isXmlChar(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

inline bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Character data up to the next '<', references decoded; nothing on any defect. A CR that is
// not a reference would be read as LF by end-of-line handling (§2.11), so it is refused here.
inline std::optional<std::string> xmlText(std::string_view s, size_t& at) {
  std::string out;
  while (at < s.size() && s[at] != '<') {
    if (s[at] == '&') {
      size_t semi = s.find(';', at);
      if (semi == std::string_view::npos) return std::nullopt;
      std::string_view ref = s.substr(at + 1, semi - at - 1);
      at = semi + 1;
      if (ref == "amp")
        out += '&';
      else if (ref == "lt")
        out += '<';
      else if (ref == "gt")
        out += '>';
      else if (ref == "quot")
        out += '"';
      else if (ref == "apos")
        out += '\'';
      else if (ref.size() > 1 && ref[0] == '#') {
        bool hex = ref[1] == 'x';
        std::string_view digits = ref.substr(hex ? 2 : 1);
        if (digits.empty() || digits.size() > 8) return std::nullopt;
        std::uint32_t c = 0;
        for (char d : digits) {
          int v = d >= '0' && d <= '9'          ? d - '0'
                  : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                  : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                                : -1;
          if (v < 0) return std::nullopt;
          c = c * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
        }
        if (!isXmlChar(c)) return std::nullopt;
        appendUtf8(out, c);
      } else {
        return std::nullopt;
      }
      continue;
    }
    if (s[at] == '>' || s[at] == '\r') return std::nullopt;
    size_t from = at;
    auto c = nextScalar(s, at);
    if (!c || !isXmlChar(*c)) return std::nullopt;
    out.append(s.substr(from, at - from));
  }
  return out;
}

inline std::optional<std::string> xmlTag(std::string_view s, size_t& at, bool closing) {
  if (s.compare(at, closing ? 2 : 1, closing ? "</" : "<") != 0) return std::nullopt;
  at += closing ? 2 : 1;
  size_t from = at;
  while (at < s.size() && isNameChar(s[at])) ++at;
  if (at == from || at >= s.size() || s[at] != '>') return std::nullopt;
  return std::string(s.substr(from, at++ - from));
}

// `<?xml version="1.0" encoding="UTF-8"?>`, a line break, then `<root><name>text</name>...
// </root>` and a line break: the children's texts by name, with the root's name as "".
inline std::optional<Fields> readXml(std::string_view s) {
  constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  if (!s.starts_with(kDeclaration)) return std::nullopt;
  size_t at = kDeclaration.size();
  auto root = xmlTag(s, at, false);
  if (!root) return std::nullopt;
  Fields fields{{"", *root}};
  for (;;) {
    if (s.compare(at, 2, "</") == 0) break;
    auto name = xmlTag(s, at, false);
    if (!name || fields.count(*name)) return std::nullopt;
    auto text = xmlText(s, at);
    if (!text) return std::nullopt;
    auto end = xmlTag(s, at, true);
    if (!end || *end != *name) return std::nullopt;
    fields[*name] = *text;
  }
  auto end = xmlTag(s, at, true);
  if (!end || *end != *root || s.substr(at) != "\n") return std::nullopt;
  return fields;
}

}  // namespace form_check
