// SPDX-License-Identifier: Apache-2.0
#include "accept.hpp"

#include <cstddef>

#include "byte_classes.hpp"
#include "text.hpp"

namespace {

// One member of the list, read by a cursor that stops at its comma.
class Member {
 public:
  Member(std::string_view text, size_t at) : text_(text), at_(at) {}

  void skipOws() {
    while (at_ < text_.size() && byte_class::isOws(text_[at_])) ++at_;
  }
  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) return ++at_, true;
    return false;
  }
  std::string_view token() {
    const char* from = text_.data() + at_;
    const char* end = byte_class::skip(from, text_.data() + text_.size(), byte_class::kToken);
    at_ += static_cast<size_t>(end - from);
    return {from, static_cast<size_t>(end - from)};
  }
  // A token or a quoted-string (RFC 9110 §5.6.4), as sent; empty if neither.
  std::string_view value() {
    if (at_ >= text_.size() || text_[at_] != '"') return token();
    size_t from = at_++;
    while (at_ < text_.size() && text_[at_] != '"') {
      if (text_[at_] == '\\') ++at_;
      ++at_;
    }
    if (at_ >= text_.size()) return at_ = text_.size(), std::string_view{};
    ++at_;
    return text_.substr(from, at_ - from);
  }
  bool atEnd() const { return at_ >= text_.size() || text_[at_] == ','; }
  // Past the member's comma, a quoted comma passed over; where the next one starts.
  size_t next() {
    while (at_ < text_.size() && text_[at_] != ',') {
      if (text_[at_] == '"') {
        value();
        continue;
      }
      ++at_;
    }
    return at_ + 1;
  }

 private:
  std::string_view text_;
  size_t at_;
};

// qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] ), in thousandths; -1 otherwise.
int qvalue(std::string_view v) {
  if (v.empty() || v.size() > 5 || (v[0] != '0' && v[0] != '1')) return -1;
  int q = (v[0] - '0') * 1000;
  if (v.size() == 1) return q;
  if (v[1] != '.') return -1;
  int scale = 100;
  for (char c : v.substr(2)) {
    if (c < '0' || c > '9') return -1;
    q += (c - '0') * scale;
    scale /= 10;
  }
  return q > 1000 ? -1 : q;
}

// Whether a value asks for UTF-8, as a token or quoted.
bool isUtf8(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return equalsIgnoreCase(v, "utf-8");
}

// No offer's name is longer: a value that is, is more than one bare media type.
constexpr size_t kLongestOffer = 40;

// Whether `name` is `lower` in any case; most names differ from most offers in length.
bool sameName(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != lower[i]) return false;
  }
  return true;
}

}  // namespace

void rankAccept(std::string_view accept, std::span<const MediaType> offers,
                std::span<AcceptRank> ranks) {
  // Most values that are not a browser's name one type alone, in lower case, as an API
  // client's do: a compare of words finds it. Any other spelling takes the longer way below.
  if (accept.size() <= kLongestOffer)
    for (size_t i = 0; i < offers.size() && i < ranks.size(); ++i)
      if (accept.size() == offers[i].name.size() &&
          sameBytes(accept.data(), offers[i].name.data(), accept.size())) {
        if (ranks[i].specificity < 2) ranks[i] = {1000, 2};
        return;
      }
  for (size_t at = 0; at < accept.size();) {
    Member m(accept, at);
    m.skipOws();
    if (m.atEnd()) {  // an empty member, which a list may hold (RFC 9110 §5.6.1)
      at = m.next();
      continue;
    }
    std::string_view type = m.token();
    bool ok = !type.empty() && m.take('/');
    std::string_view subtype = ok ? m.token() : std::string_view{};
    ok = ok && !subtype.empty() && !(type == "*" && subtype != "*");
    // The parameters before the weight; after it, nothing but more parameters is allowed,
    // which count for nothing.
    int quality = 1000, params = 0;
    bool utf8 = false, other = false, weighed = false;
    while (ok) {
      m.skipOws();
      if (m.atEnd()) break;
      if (!m.take(';')) {
        ok = false;
        break;
      }
      m.skipOws();
      if (m.atEnd()) break;
      std::string_view name = m.token();
      if (name.empty() || !m.take('=')) {
        ok = false;
        break;
      }
      std::string_view value = m.value();
      if (value.empty()) {
        ok = false;
        break;
      }
      if (weighed) continue;
      if (equalsIgnoreCase(name, "q")) {
        quality = qvalue(value);
        ok = quality >= 0;
        weighed = true;
      } else if (equalsIgnoreCase(name, "charset") && isUtf8(value)) {
        utf8 = true;
        ++params;
      } else {
        other = true;
        ++params;
      }
    }
    at = m.next();
    if (!ok) continue;
    const bool anyType = type == "*";
    const bool anySubtype = subtype == "*";
    const int specificity = anyType ? 0 : anySubtype ? 1 : 2 + params;
    for (size_t i = 0; i < offers.size() && i < ranks.size(); ++i) {
      const MediaType& offer = offers[i];
      if (!anyType && !sameName(type, offer.type)) continue;
      if (!anySubtype && !sameName(subtype, offer.subtype)) continue;
      if (other || (utf8 && !offer.utf8)) continue;
      if (specificity > ranks[i].specificity) ranks[i] = {quality, specificity};
    }
  }
}
