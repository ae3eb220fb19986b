#!/usr/bin/env bash
# Builds the Debian package, installs it with dpkg, checks the installed vostrane serves, and
# removes the package again.
set -euo pipefail
build=${1:?build directory}
[ "$(id -u)" = 0 ] || { echo "skipped: installing a package needs root"; exit 77; }
if dpkg-query -W -f='${Status}' vostrane 2>/dev/null | grep -q "ok installed"; then
  echo "skipped: a vostrane package is installed already; not touching it"; exit 77
fi
out=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  dpkg -r vostrane >/dev/null 2>&1 || true
  rm -rf "$out"
}
trap cleanup EXIT

(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
deb=$(ls "$out"/*.deb)
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"
dpkg -i "$deb" >/dev/null
test -x /usr/bin/vostrane && test -x /usr/bin/vostrane-tools

cd /
/usr/bin/vostrane 2>"$out/log" & pid=$!
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:6660/ && break; sleep 0.05; done
page=$(curl -s -H 'Host: packaged' http://127.0.0.1:6660/)
grep -q "No website exists at packaged.  Check the address and try again." <<<"$page"
grep -q "Starting Server at :6660" "$out/log"
echo "the installed vostrane serves"
