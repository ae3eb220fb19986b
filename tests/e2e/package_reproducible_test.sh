#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Packing one commit twice gives the same bytes: each package preset's .deb, as `make test`
# built it, against a second build of the same tree in another folder (so that no path of the
# first build can leak in), with no SOURCE_DATE_EPOCH set, as a developer would build. Every
# time stamp inside is the last commit's.
#   SOURCE-DIR PRESET=BUILD-FOLDER...
set -euo pipefail
src=${1:?source dir}; shift
[ $# -gt 0 ] || { echo "no presets given"; exit 1; }
for tool in cmake cpack dpkg-deb git; do
  command -v $tool >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
epoch=$(git -C "$src" log -1 --format=%ct 2>/dev/null) || { echo "skipped: $src has no git history to take times from"; exit 77; }
unset SOURCE_DATE_EPOCH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

for pair in "$@"; do
  preset=${pair%%=*} build=${pair#*=}
  shopt -s nullglob
  debs=("$build"/deb/vostrane_*.deb)
  shopt -u nullglob
  [ ${#debs[@]} = 1 ] || { echo "FAILED: expected one package in $build/deb: cmake --workflow --preset $preset"; status=1; continue; }
  first=${debs[0]}
  again=$work/$preset-second-build
  cmake -S "$src" --preset "$preset" -B "$again" >"$work/$preset.log" 2>&1 &&
    cmake --build "$again" >>"$work/$preset.log" 2>&1 &&
    (cd "$again" && cpack -G DEB) >>"$work/$preset.log" 2>&1 ||
    { echo "FAILED: the second $preset build failed:"; tail -n 20 "$work/$preset.log"; status=1; continue; }
  second=$(ls "$again"/vostrane_*.deb)
  name=$(basename "$first")
  if cmp -s "$first" "$second"; then
    echo "$name: built twice, the same $(stat -c %s "$first") bytes, sha256 $(sha256sum <"$first" | cut -c1-16)…"
  else
    echo "FAILED: $name differs between two builds of the same tree:"
    diff <(dpkg-deb -I "$first"; dpkg-deb -c "$first") <(dpkg-deb -I "$second"; dpkg-deb -c "$second") | head -n 20 || true
    status=1
  fi
  # ar members and the files inside, all at the commit's time.
  # ar's listing shows minutes only; its member headers hold the seconds (bytes 16 to 28).
  stamps=$( { /usr/bin/python3 -c '
import sys
data = open(sys.argv[1], "rb").read()
at = 8
while at < len(data):
    print(int(data[at + 16:at + 28]))
    at += 60 + int(data[at + 48:at + 58]) + (int(data[at + 48:at + 58]) & 1)' "$first"
              dpkg-deb --fsys-tarfile "$first" | tar -t -v --full-time -f - | awk '{ print $4 " " $5 }' |
                while read -r when; do date -u -d "$when" +%s; done; } | sort -u)
  if [ "$stamps" = "$epoch" ]; then
    echo "$name: every time stamp is the last commit's, $(date -u -d "@$epoch" '+%F %T') UTC"
  else
    echo "FAILED: $name has time stamps other than the last commit's ($epoch): $(tr '\n' ' ' <<<"$stamps")"; status=1
  fi
  rm -rf "$again"
done
exit $status
