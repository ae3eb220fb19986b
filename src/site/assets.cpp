// SPDX-License-Identifier: Apache-2.0
#include "assets.hpp"

#include <algorithm>
#include <string>

namespace {

const AssetEntry* find(std::span<const AssetEntry> entries, std::string_view name) {
  auto it = std::lower_bound(entries.begin(), entries.end(), name,
                             [](const AssetEntry& e, std::string_view n) { return e.name < n; });
  return it != entries.end() && it->name == name ? &*it : nullptr;
}

// Whether `entry` sits directly inside `dir` (which ends in "/").
bool isChildOf(const AssetEntry& entry, std::string_view dir) {
  if (!entry.name.starts_with(dir) || entry.name.size() == dir.size()) return false;
  std::string_view rest = entry.name.substr(dir.size());
  auto slash = rest.find('/');
  return slash == std::string_view::npos || slash == rest.size() - 1;
}

}  // namespace

std::string_view baseName(std::string_view name) {
  while (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
  auto slash = name.rfind('/');
  return slash == std::string_view::npos || name.size() == 1 ? name : name.substr(slash + 1);
}

bool matchName(std::string_view pattern, std::string_view name) {
  // Classic wildcard matching with one backtrack point for the last '*'.
  size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

const AssetEntry* AssetTree::open(std::string_view name) const {
  if (const AssetEntry* e = find(entries_, name)) return e;
  if (!name.ends_with('/')) {
    std::string dir(name);
    dir += '/';
    return find(entries_, dir);
  }
  return nullptr;
}

Result<std::string_view> AssetTree::readFile(std::string_view name) const {
  const AssetEntry* e = find(entries_, name);
  if (e == nullptr) return Error{"open " + std::string(name) + ": file does not exist"};
  if (e->directory) return Error{"read " + std::string(name) + ": is a directory"};
  return e->content;
}

std::vector<const AssetEntry*> AssetTree::list(std::string_view dir) const {
  std::string prefix(dir);
  if (!prefix.ends_with('/')) prefix += '/';
  std::vector<const AssetEntry*> out;
  for (const AssetEntry& e : entries_)
    if (isChildOf(e, prefix)) out.push_back(&e);
  return out;
}

std::vector<std::string_view> AssetTree::glob(std::string_view pattern) const {
  auto slash = pattern.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "" : pattern.substr(0, slash + 1);
  std::string_view filePattern = pattern.substr(dir.size());
  std::vector<std::string_view> out;
  for (const AssetEntry& e : entries_) {
    if (e.directory || !e.name.starts_with(dir)) continue;
    std::string_view rest = e.name.substr(dir.size());
    if (rest.find('/') == std::string_view::npos && matchName(filePattern, rest))
      out.push_back(e.name);
  }
  return out;
}
