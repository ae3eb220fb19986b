#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian package with dpkg as an operator would, checks what it put where, that the
# maintainer scripts enabled vostrane.socket and vostrane.service and left the vostrane-tools
# units alone, that
# systemd-analyze verifies the installed units, and that the installed server runs under its
# installed unit's filter; then reinstalls (an upgrade's path), removes and purges it, checking
# that nothing is left behind.
#   PACKAGE-BUILD-FOLDER UNIT-SANDBOX|none SOAK-CLIENT
set -euo pipefail
build=${1:?package build folder} sandbox=${2:?unit_sandbox} soak=${3:?soak_client}
here=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" = 0 ] || { echo "skipped: installing a package needs root"; exit 77; }
if dpkg-query -W -f='${Status}' vostrane 2>/dev/null | grep -q "ok installed"; then
  echo "skipped: a vostrane package is installed already; not touching it"; exit 77
fi
shopt -s nullglob
debs=("$build"/deb/vostrane_*_"$(dpkg --print-architecture)".deb)
[ ${#debs[@]} = 1 ] || { echo "expected one package in $build/deb: build it with cmake --workflow --preset package"; exit 1; }
deb=${debs[0]}
wants=/etc/systemd/system/multi-user.target.wants
socket_wants=/etc/systemd/system/sockets.target.wants

installed=""
cleanup() { if [ -n "$installed" ]; then dpkg --purge vostrane >/dev/null 2>&1 || true; fi; }
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }

echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"
installed=1
dpkg -i "$deb" >/dev/null

for f in /usr/bin/vostrane /usr/bin/vostrane-tools; do
  [ -x "$f" ] || fail "$f is missing"
  readelf -l "$f" | grep -q 'program interpreter' || fail "$f is not dynamically linked"
  if readelf -S "$f" | grep -q -e '\.symtab' -e '\.debug_'; then fail "$f is not stripped"; fi
done
for f in /usr/lib/systemd/system/vostrane.service /usr/lib/systemd/system/vostrane-tools.service \
         /usr/lib/systemd/system/vostrane.socket /usr/lib/systemd/system/vostrane-tools.socket \
         /usr/share/man/man8/vostrane.8.gz /usr/share/man/man8/vostrane-tools.8.gz \
         /usr/share/doc/vostrane/copyright /usr/share/doc/vostrane/changelog.gz; do
  [ -f "$f" ] || fail "$f is missing"
done
[ "$(man -w vostrane)" = /usr/share/man/man8/vostrane.8.gz ] || fail "man does not find vostrane(8)"
echo "installed: both executables (dynamic, stripped), both services and sockets, both manual pages, copyright, changelog"

# postinst: vostrane.service is wanted by multi-user.target, vostrane-tools.service is not.
[ "$(readlink -f "$wants/vostrane.service")" = "$(readlink -f /usr/lib/systemd/system/vostrane.service)" ] ||
  fail "vostrane.service was not enabled"
[ ! -e "$wants/vostrane-tools.service" ] || fail "vostrane-tools.service was enabled"
# and vostrane.socket by sockets.target, vostrane-tools.socket not.
[ "$(readlink -f "$socket_wants/vostrane.socket")" = "$(readlink -f /usr/lib/systemd/system/vostrane.socket)" ] ||
  fail "vostrane.socket was not enabled"
[ ! -e "$socket_wants/vostrane-tools.socket" ] || fail "vostrane-tools.socket was enabled"
echo "enabled: vostrane.socket, vostrane.service; not enabled: vostrane-tools.socket, vostrane-tools.service"

# The installed units as systemd would load them, by name, with their ExecStart= and
# Documentation= resolved on this system.
if command -v systemd-analyze >/dev/null; then
  out=$(systemd-analyze verify vostrane.socket vostrane.service vostrane-tools.socket vostrane-tools.service 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify says: $out"
  echo "systemd-analyze verify: clean"
fi

if [ "$sandbox" = none ]; then
  echo "the installed vostrane is not run under its unit's filter: unit_sandbox was not built (apt-get install libseccomp-dev)"
else
  filtered=0
  out=$("$here/unit_filter_test.sh" /usr/lib/systemd/system/vostrane.service /usr/bin/vostrane "$sandbox" "$soak" 2>&1) ||
    filtered=$?
  printf '%s\n' "$out" | sed 's/^/  /'
  [ $filtered = 0 ] || fail "the installed vostrane does not run under its installed unit's filter"
fi

# Installing the same version again runs postinst as an upgrade does; the choice stays.
dpkg -i "$deb" >/dev/null
[ -L "$wants/vostrane.service" ] && [ ! -e "$wants/vostrane-tools.service" ] &&
  [ -L "$socket_wants/vostrane.socket" ] && [ ! -e "$socket_wants/vostrane-tools.socket" ] || fail "reinstalling changed what is enabled"

dpkg -r vostrane >/dev/null
for f in /usr/bin/vostrane /usr/bin/vostrane-tools /usr/lib/systemd/system/vostrane.service /usr/lib/systemd/system/vostrane.socket; do
  [ ! -e "$f" ] || fail "$f is still there after removal"
done
dpkg --purge vostrane >/dev/null
installed=""
[ ! -L "$wants/vostrane.service" ] && [ ! -L "$socket_wants/vostrane.socket" ] || fail "an enablement link outlives the purge"
for unit in vostrane.service vostrane.socket; do
  [ ! -e "/var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also" ] || fail "deb-systemd-helper's state of $unit outlives the purge"
done
echo "removed and purged: nothing left behind"
