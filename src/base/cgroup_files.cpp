// SPDX-License-Identifier: Apache-2.0
#include "cgroup_files.hpp"

#include <fstream>
#include <sstream>

// Finds the cgroup directories of this process: /proc/self/cgroup is read whole, each of its lines
// is split into fields, and the path of a matching line is walked upwards, with the visitor called
// at each step. A file that cannot be opened reads as empty text, so in that case no directory is
// visited.
std::string readSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

void walkUp(const std::string& root, std::string path,
            const std::function<void(const std::string&, bool)>& visit, bool v2) {
  for (;;) {
    visit(root + path, v2);
    if (path.empty() || path == "/") return;
    // Cuts the last component: "/a/b" is followed by "/a", then by "", which is the root itself
    // and ends the walk.
    path = path.substr(0, path.rfind('/'));
  }
}

// Whether the comma-separated controllers of a v1 line name `controller`.
bool namesController(std::string_view list, std::string_view controller) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (list.substr(0, comma) == controller) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

void forEachCgroupDirectory(std::string_view v1Controller,
                            const std::function<void(const std::string&, bool)>& visit) {
  std::istringstream lines(readSmallFile("/proc/self/cgroup"));
  // "0::/path" for v2; "4:memory:/path" or "3:cpu,cpuacct:/path" for v1.
  for (std::string line; std::getline(lines, line);) {
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    // Only the first two colons separate fields, so a path that holds a colon stays whole.
    std::string path = line.substr(second + 1);
    if (controllers.empty()) {
      walkUp("/sys/fs/cgroup", path, visit, true);
    } else if (namesController(controllers, v1Controller)) {
      std::string root = "/sys/fs/cgroup/" + std::string(v1Controller);
      walkUp(root, path, visit, false);
    }
  }
}
