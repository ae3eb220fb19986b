#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Each unit file passes systemd-analyze's offline security review with an overall exposure of
# 1.5 or lower, and the checks that matter for this server hold. The units after the first
# must set everything as the first does but what names the program.
#   UNIT-FILE...
set -euo pipefail
command -v systemd-analyze >/dev/null || { echo "skipped: systemd-analyze is not installed"; exit 77; }
status=0
for unit in "$@"; do
  name=$(basename "$unit")
  out=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1) || true
  exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$out")
  [ -n "$exposure" ] || { echo "$name: no exposure figure in:"; echo "$out"; status=1; continue; }
  echo "$name: overall exposure $exposure"
  grep '^✗' <<<"$out" | sed 's/  */ /g; s/^/  open: /' || true
  if ! awk -v e="$exposure" 'BEGIN { exit !(e <= 1.5) }'; then echo "$name: exposure above 1.5"; status=1; fi
  # An open check here would mean the unit lost a setting the server is meant to run with.
  for check in 'User=/DynamicUser=' 'NoNewPrivileges=' 'SystemCallFilter=~@privileged' 'SystemCallFilter=~@resources' \
               'RestrictAddressFamilies=~AF_UNIX' 'RestrictAddressFamilies=~AF_NETLINK' 'ProtectSystem=' \
               'PrivateTmp=' 'PrivateDevices=' 'CapabilityBoundingSet=~CAP_NET_ADMIN' 'SystemCallArchitectures=' \
               'MemoryDenyWriteExecute=' 'RestrictNamespaces=~user'; do
    if ! grep -qF "✓ $check" <<<"$out"; then echo "$name: the check $check does not pass"; status=1; fi
  done
done
settings() { grep -v -e '^#' -e '^Description=' -e '^Documentation=' -e '^Conflicts=' -e '^ExecStart=' "$1"; }
for unit in "${@:2}"; do
  if ! diff <(settings "$1") <(settings "$unit") >/dev/null; then
    echo "$(basename "$unit") sets other things than $(basename "$1"):"; diff <(settings "$1") <(settings "$unit") || true
    status=1
  fi
  program=$(basename "$unit" .service)
  grep -qx "ExecStart=/usr/bin/$program" "$unit" || { echo "$(basename "$unit") does not start /usr/bin/$program"; status=1; }
  grep -qx "Conflicts=$(basename "$1")" "$unit" || { echo "$(basename "$unit") does not conflict with $(basename "$1")"; status=1; }
done
[ $status = 0 ] && echo "the units differ only in the program they run"
exit $status
