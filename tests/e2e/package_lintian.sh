#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# lintian on the Debian package: no error and no warning. Informational and pedantic tags are
# printed but allowed; an override would need a line in packaging/debian/ saying why.
set -euo pipefail
build=${1:?package build folder}
command -v lintian >/dev/null || { echo "skipped: lintian is not installed (apt-get install lintian)"; exit 77; }
shopt -s nullglob
debs=("$build"/deb/vostrane_*.deb)
[ ${#debs[@]} -gt 0 ] || { echo "no package in $build/deb: build it with cmake --workflow --preset package"; exit 1; }
status=0
for deb in "${debs[@]}"; do
  echo "lintian $(basename "$deb"):"
  # lintian refuses nothing as root but says so on standard error; keep that out of the tags.
  out=$(lintian --display-info --pedantic --fail-on error,warning "$deb" 2>/dev/null) || status=1
  [ -n "$out" ] && printf '%s\n' "$out" | sed 's/^/  /' || echo "  (no tags)"
  if grep -q '^[EW]: ' <<<"$out"; then status=1; fi
done
[ $status = 0 ] && echo "no errors, no warnings"
exit $status
