#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The cross-built arm64 package holds arm64 executables that run: unpacked, the server it
# installs is started under qemu-aarch64-static with the cross toolchain's libraries and
# answers; its dependencies name the target's own packages, not the cross toolchain's.
#   PACKAGE-ARM64-BUILD-FOLDER
set -euo pipefail
build=${1:?package-arm64 build folder}
command -v qemu-aarch64-static >/dev/null || { echo "skipped: qemu-aarch64-static is not installed (apt-get install qemu-user-static)"; exit 77; }
[ -d /usr/aarch64-linux-gnu/lib ] || { echo "skipped: the arm64 libraries are not installed (apt-get install g++-aarch64-linux-gnu)"; exit 77; }
shopt -s nullglob
debs=("$build"/deb/vostrane_*_arm64.deb)
[ ${#debs[@]} = 1 ] || { echo "FAILED: expected one arm64 package in $build/deb: cmake --workflow --preset package-arm64"; exit 1; }
deb=${debs[0]}
work=$(mktemp -d)
pid=""
trap '[ -z "$pid" ] || { kill $pid 2>/dev/null; wait $pid 2>/dev/null || true; }; rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

[ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] || fail "Architecture is $(dpkg-deb -f "$deb" Architecture)"
depends=$(dpkg-deb -f "$deb" Depends)
names=$(sed 's/ ([^)]*)//g; s/, /\n/g' <<<"$depends")
for package in libc6 libstdc++6 libgcc-s1; do
  grep -qxF "$package" <<<"$names" || fail "Depends ($depends) does not name $package"
done
if grep -q -e '-cross' -e ':arm64' <<<"$depends"; then fail "Depends names the cross toolchain's packages: $depends"; fi
echo "$(basename "$deb"): Architecture arm64, Depends: $depends"

dpkg-deb -x "$deb" "$work/unpacked"
for program in vostrane vostrane-tools; do
  readelf -h "$work/unpacked/usr/bin/$program" | grep -q 'Machine: *AArch64$' || fail "$program is not an arm64 executable"
  readelf -l "$work/unpacked/usr/bin/$program" | grep -q 'program interpreter' || fail "$program is not dynamically linked"
done
(cd "$work" && exec qemu-aarch64-static -L /usr/aarch64-linux-gnu "$work/unpacked/usr/bin/vostrane") 2>"$work/log" & pid=$!
for _ in $(seq 200); do curl -s -o /dev/null http://127.0.0.1:6660/ && break; sleep 0.05; done
answer=$(curl -s -w '%{http_code}' -H 'Host: arm64.example.org' http://127.0.0.1:6660/error/404 -o "$work/body") || true
[ "$answer" = 404 ] || fail "the installed arm64 server answers /error/404 with \"$answer\"; its log: $(cat "$work/log")"
grep -q '404' "$work/body" || fail "the arm64 server's 404 page says nothing of 404"
page=$(curl -s -H 'Host: arm64.example.org' http://127.0.0.1:6660/)
grep -q 'No website exists at arm64.example.org\.' <<<"$page" || fail "the arm64 server's default page does not name the host"
echo "the packaged arm64 server runs under qemu and answers: /error/404 with 404, / naming the host"
