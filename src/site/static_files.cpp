// SPDX-License-Identifier: Apache-2.0
#include "static_files.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "byte_ranges.hpp"
#include "content_type.hpp"
#include "html.hpp"
#include "layer_answers.hpp"
#include "path.hpp"
#include "preconditions.hpp"
#include "response.hpp"
#include "router.hpp"
#include "text.hpp"

namespace {

void localRedirect(ResponseWriter& w, const Request& r, std::string_view relative) {
  std::string location;
  appendEscapedPath(location, relative);
  redirect(w, r, withQuery(std::move(location), r.query), 301);
}

void listDirectory(ResponseWriter& w, const AssetTree& tree, const AssetEntry& dir) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n</head>\n<body>\n<pre>\n";
  for (const AssetEntry* entry : tree.list(dir.name)) {
    std::string name(baseName(entry->name));
    if (entry->directory) name += '/';
    std::string href;
    appendEscapedPath(href, name);
    page += "<a href=\"";
    appendEscapedHtml(page, href);
    page += "\">";
    appendEscapedHtml(page, name);
    page += "</a>\n";
  }
  page += "</pre>\n</body>\n</html>\n";
  w.addHeader("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  (void)w.write(page);  // 200 always allows a body.
}

// "bytes first-last/size" (RFC 9110 §14.4), laid down on the stack: a range request is
// answered without an allocation.
class ContentRange {
 public:
  ContentRange(const ByteRange& range, std::uint64_t size) {
    put("bytes ");
    put(Decimal(range.start).view());
    put("-");
    put(Decimal(range.start + range.length - 1).view());
    put("/");
    put(Decimal(size).view());
  }
  std::string_view view() const { return {text_, size_}; }

 private:
  void put(std::string_view part) {
    std::memcpy(text_ + size_, part.data(), part.size());
    size_ += part.size();
  }
  // "bytes " and three 20-digit numbers with their two marks.
  char text_[6 + 3 * 20 + 2] = {};
  size_t size_ = 0;
};

// Whether the request carries a field that can make a file's answer conditional or partial:
// If-Match, If-None-Match (RFC 9110 §13.2.2), Range or If-Range (§14.2). Most carry none, so
// one pass looks for them and the rules are weighed only when one is there.
inline bool mayBeConditional(const Request& r) {
  for (const HeaderField& f : r.headers) {
    std::string_view n = f.name;
    // The four names are 5, 8 or 13 bytes long and begin with I or R.
    if (n.size() != 5 && n.size() != 8 && n.size() != 13) continue;
    if (equalsIgnoreCase(n, "Range") || equalsIgnoreCase(n, "If-Match") ||
        equalsIgnoreCase(n, "If-Range") || equalsIgnoreCase(n, "If-None-Match"))
      return true;
  }
  return false;
}

// The type of a file's answer: by its name's extension, else sniffed from its bytes. Both are
// fixed when the program is built, so it is found once per file.
std::string_view fileType(const AssetEntry& file) {
  std::string_view type = contentTypeForName(file.name);
  return type.empty() ? sniffContentType(file.content) : type;
}

// What a file's answer says of it that never changes, made once for every file of the tree.
struct FileHeader {
  std::string_view type;
  std::string validators;  // the Accept-Ranges and ETag lines
  std::string whole;       // those and the Content-Type line: all a 200 adds
};

FileHeader fileHeader(const AssetEntry& file) {
  FileHeader h;
  h.type = fileType(file);
  appendHeaderLine(h.validators, "Accept-Ranges", "bytes");
  if (!file.etag.empty()) appendHeaderLine(h.validators, "ETag", file.etag);
  h.whole = h.validators;
  appendHeaderLine(h.whole, "Content-Type", h.type);
  return h;
}

// The Accept-Ranges and ETag fields, and the type with them when `withType`.
void addFileFields(ResponseWriter& w, const FileHeader& h, bool withType) {
  w.addHeaderLines(withType ? h.whole : h.validators, withType);
}

void serveFile(ResponseWriter& w, const Request& r, const AssetEntry& file, const FileHeader& h) {
  std::string_view content = file.content;
  std::string_view type = h.type;
  bool conditional = mayBeConditional(r);
  switch (conditional ? evaluatePreconditions(r, file.etag) : Precondition::Proceed) {
    case Precondition::Proceed:
      break;
    case Precondition::NotModified:
      // RFC 9110 §15.4.5: the validator goes with it, and no content or its metadata.
      if (!file.etag.empty()) w.addHeader("ETag", file.etag);
      w.writeHeader(304);
      return;
    case Precondition::Failed:
      return answerStatusText(w, 412);
  }
  // RFC 9110 §14.2: range handling is defined for GET only; any other method, HEAD too, gets
  // the whole representation's answer.
  RangePlan plan = conditional && r.method == "GET"
                       ? planRanges(r.header("Range"), !ifRangeHolds(r, file.etag), content.size())
                       : RangePlan{};
  bool whole = plan.kind == RangePlan::Kind::Whole;
  addFileFields(w, h, whole);
  switch (plan.kind) {
    case RangePlan::Kind::Whole:
      w.writeHeader(200);
      // The tree outlives the handler and so every answer: the answer may keep a view.
      (void)w.writeLasting(content);  // 200 always allows a body.
      return;
    case RangePlan::Kind::Unsatisfiable:
      w.addHeader("Content-Range", "bytes */" + std::to_string(content.size()));
      answerStatusText(w, 416);
      return;
    case RangePlan::Kind::Partial:
      break;
  }
  if (plan.count == 1) {
    const ByteRange& range = plan.ranges[0];
    w.addHeader("Content-Range", ContentRange(range, content.size()).view());
    w.addHeader("Content-Type", type);
    w.writeHeader(206);
    (void)w.writeLasting(content.substr(range.start, range.length));
    return;
  }
  w.addHeader("Content-Type", "multipart/byteranges; boundary=" + std::string(kByteRangesBoundary));
  w.writeHeader(206);
  std::string body;
  for (size_t i = 0; i < plan.count; ++i) {
    const ByteRange& range = plan.ranges[i];
    body += i == 0 ? "--" : "\r\n--";
    body += kByteRangesBoundary;
    body += "\r\nContent-Type: ";
    body += type;
    body += "\r\nContent-Range: ";
    body += ContentRange(range, content.size()).view();
    body += "\r\n\r\n";
    body += content.substr(range.start, range.length);
  }
  body += "\r\n--";
  body += kByteRangesBoundary;
  body += "--\r\n";
  (void)w.write(body);
}

// The files of a tree by the request path that names each exactly ("/static/error.css"), in
// order of length, then bytes: most requests name a file just so, and find it by one compare.
class ExactFiles {
 public:
  explicit ExactFiles(const AssetTree& tree) {
    const auto& entries = tree.entries();
    for (size_t i = 0; i < entries.size(); ++i) {
      std::string path(1, '/');
      path += entries[i].name;
      // An index.html is redirected, whatever else is there: it takes the long way.
      if (entries[i].directory || path.ends_with("/index.html")) continue;
      files_.push_back({std::move(path), i});
    }
    std::sort(files_.begin(), files_.end(),
              [](const File& a, const File& b) { return before(a.path, b.path); });
  }

  // The index among the tree's entries of the file `path` names exactly, or -1.
  std::ptrdiff_t find(std::string_view path) const {
    // The few of the same length are compared by bytes, found by their length alone.
    auto it = std::lower_bound(files_.begin(), files_.end(), path.size(),
                               [](const File& f, size_t size) { return f.path.size() < size; });
    for (; it != files_.end() && it->path.size() == path.size(); ++it)
      if (sameBytes(it->path.data(), path.data(), path.size()))
        return static_cast<std::ptrdiff_t>(it->entry);
    return -1;
  }

 private:
  struct File {
    std::string path;
    size_t entry;
  };
  static bool before(std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  }
  std::vector<File> files_;
};

}  // namespace

Handler staticHandler(const AssetTree& tree) {
  // Each file's header, by its place among the tree's entries.
  auto headers = std::make_shared<std::vector<FileHeader>>();
  for (const AssetEntry& entry : tree.entries())
    headers->push_back(entry.directory ? FileHeader{} : fileHeader(entry));
  auto exact = std::make_shared<const ExactFiles>(tree);
  return [&tree, headers, exact](ResponseWriter& w, const Request& r) {
    // The common request: a file named as it is, with no condition and no range. Its answer is
    // what serveFile gives for it, found with the least work.
    std::ptrdiff_t at = exact->find(r.path);
    if (at >= 0 && !mayBeConditional(r)) {
      const AssetEntry& file = tree.entries()[static_cast<size_t>(at)];
      const FileHeader& h = (*headers)[static_cast<size_t>(at)];
      w.addHeaderLines(h.whole, true);
      w.writeHeader(200);
      (void)w.writeLasting(file.content);  // 200 always allows a body.
      return;
    }
    std::string_view path = r.path;
    if (path.ends_with("/index.html")) {
      localRedirect(w, r, "./");
      return;
    }
    // The route table has cleaned the path already, unless the method was CONNECT.
    std::string cleaned;
    std::string_view name = path;
    if (r.method == "CONNECT" && !isCleanPath(name)) name = cleaned = cleanPath(name);
    name.remove_prefix(1);
    if (name.ends_with('/')) name.remove_suffix(1);
    const AssetEntry* entry = tree.open(name);
    if (entry == nullptr) {
      answerNotFound(w);
      return;
    }
    bool trailingSlash = path.ends_with('/');
    if (entry->directory) {
      if (!trailingSlash) {
        localRedirect(w, r, std::string(baseName(path)) + "/");
        return;
      }
      listDirectory(w, tree, *entry);
      return;
    }
    if (trailingSlash) {
      localRedirect(w, r, "../" + std::string(baseName(path)));
      return;
    }
    serveFile(w, r, *entry, (*headers)[static_cast<size_t>(entry - tree.entries().data())]);
  };
}
