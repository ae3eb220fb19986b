#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every C++ file of the tree is as .clang-format lays it out: clang-format changes nothing.
#   format_check.sh SOURCE-DIR
set -euo pipefail
cd "${1:?source dir}"
command -v clang-format >/dev/null || { echo "skipped: clang-format is not installed (apt-get install clang-format)"; exit 77; }
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' 2>/dev/null || find src tests bench fuzz packaging -name '*.[ch]pp')
[ ${#files[@]} -gt 0 ] || { echo "no C++ files found"; exit 1; }
if ! clang-format --dry-run --Werror "${files[@]}" 2>/tmp/format_check.$$; then
  grep -E 'warning:|error:' /tmp/format_check.$$ | cut -d: -f1 | sort | uniq -c | sed 's/^/  /'
  echo "these files are not as .clang-format lays them out: run clang-format -i on them"
  rm -f /tmp/format_check.$$; exit 1
fi
rm -f /tmp/format_check.$$
echo "${#files[@]} C++ files, all as .clang-format lays them out"
