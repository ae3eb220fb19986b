#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# README.md and the built vostrane(8) show each proxy example file exactly as it is, the files
# proxy_examples_test.sh runs: README in a fenced block of its own, the page in a literal block
# made from the file when the page was built.
#   README BUILT-PAGE EXAMPLE...
set -euo pipefail
readme=${1:?README.md} page=${2:?built vostrane.8}; shift 2
[ $# -gt 0 ] || { echo "no example files given"; exit 1; }
command -v man >/dev/null || { echo "skipped: man is not installed (apt-get install man-db)"; exit 77; }
[ -f "$page" ] || { echo "skipped: $page was not built (scdoc is not installed: apt-get install scdoc)"; exit 77; }

# Every fenced block of README, each as a file of its own.
blocks=$(mktemp -d)
trap 'rm -rf "$blocks"' EXIT
awk -v dir="$blocks" '
  /^```/ { if (out) { close(out); out = "" } else { n++; out = sprintf("%s/%03d", dir, n); printf "" >out }; next }
  out { print >>out }' "$readme"

# The page as man shows it, each line without its indentation: a literal block is indented.
strip() { sed 's/^[[:space:]]*//; /^$/d'; }
text=$(LC_ALL=C.UTF-8 MANWIDTH=1000 man -E UTF-8 -l "$page" 2>/dev/null | strip)

status=0
for example in "$@"; do
  name=${example#"$(dirname "$(dirname "$example")")/"}
  found=""
  for block in "$blocks"/*; do cmp -s "$block" "$example" && found=$block; done
  if [ -n "$found" ]; then echo "README shows $name as it is"; else echo "FAILED: README has no block that is $name as it is"; status=1; fi
  want=$(strip <"$example")
  # The page holds the file's lines as one run, in order.
  if awk -v want="$want" 'BEGIN { RS = "\0" } { exit index($0, want) ? 0 : 1 }' <<<"$text"; then
    echo "vostrane(8) shows $name as it is"
  else
    echo "FAILED: vostrane(8) does not show $name as it is"; status=1
  fi
done
exit $status
