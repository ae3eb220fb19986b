// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "result.hpp"

// One entry of a compiled-in tree: a file with its bytes, or a directory whose name ends in "/".
struct AssetEntry {
  std::string_view name;
  std::string_view content;
  bool directory = false;
  // A file's entity-tag, quoted, made from its bytes when the program was built; empty for a
  // directory.
  std::string_view etag = {};
};

// A read-only tree of files fixed at build time, kept as entries sorted by name.
class AssetTree {
 public:
  constexpr explicit AssetTree(std::span<const AssetEntry> entries) : entries_(entries) {}

  // The file or directory called `name`; a directory may be named with or without its slash.
  const AssetEntry* open(std::string_view name) const;

  // The whole content of the file `name`, or an error when it is missing or a directory.
  Result<std::string_view> readFile(std::string_view name) const;

  // The entries directly inside the directory `dir` (named with or without its slash), by name.
  std::vector<const AssetEntry*> list(std::string_view dir) const;

  // The names of the files in one directory matching `pattern` ("dir/*.ext"), by name; the
  // directory part is literal, the last element may hold '*' and '?'.
  std::vector<std::string_view> glob(std::string_view pattern) const;

  std::span<const AssetEntry> entries() const { return entries_; }

 private:
  std::span<const AssetEntry> entries_;
};

// The last element of a slash-separated name, without a trailing slash.
std::string_view baseName(std::string_view name);

// Whether `name` (no slashes) matches `pattern`, where '*' is any run and '?' any one byte.
bool matchName(std::string_view pattern, std::string_view name);

// The two trees compiled into the program.
extern const AssetTree templatesFS;
extern const AssetTree staticFiles;
