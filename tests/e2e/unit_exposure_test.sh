#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Each unit file passes systemd-analyze's offline security review with an overall exposure of
# 1.5 or lower, and the checks that matter for this server hold. The units after the first
# must set everything as the first does but what names the program, and so must the socket
# units beside them.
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
# A unit's settings with its own program's name as SELF and the other's as OTHER, so that units
# for two programs compare equal when they differ only in whose they are.
settings() {  # UNIT-FILE PROGRAM OTHER-PROGRAM
  local longer=$2 shorter=$3 a=SELF b=OTHER
  if [ ${#3} -gt ${#2} ]; then longer=$3 shorter=$2 a=OTHER b=SELF; fi
  grep -v -e '^#' -e '^Description=' -e '^Documentation=' "$1" | sed "s/$longer/$a/g; s/$shorter/$b/g"
}
first=$(basename "$1" .service)
for unit in "${@:2}"; do
  program=$(basename "$unit" .service)
  # The second program's units also order themselves after the first's, so that a switch
  # stops the first before the second binds (one direction only: both would be a cycle).
  for kind in service socket; do
    mine=$(dirname "$unit")/$program.$kind reference=$(dirname "$1")/$first.$kind
    [ -f "$reference" ] || continue
    [ -f "$mine" ] || { echo "$first.$kind has no $program.$kind beside it"; status=1; continue; }
    order='After=OTHER.socket'
    [ $kind = socket ] && order='After=OTHER.socket OTHER.service'
    if [ "$(settings "$mine" "$program" "$first" | grep -c '^After=OTHER')" != 1 ] ||
       ! settings "$mine" "$program" "$first" | grep -qx "$order"; then
      echo "$program.$kind is not ordered after $first's units with $order"; status=1
    fi
    if ! diff <(settings "$reference" "$first" "$program") <(settings "$mine" "$program" "$first" | grep -vx "$order") >/dev/null; then
      echo "$program.$kind sets other things than $first.$kind:"
      diff <(settings "$reference" "$first" "$program") <(settings "$mine" "$program" "$first" | grep -vx "$order") || true
      status=1
    fi
    grep -qx "Conflicts=$first.$kind" "$mine" || { echo "$program.$kind does not conflict with $first.$kind"; status=1; }
  done
  grep -qx "ExecStart=/usr/bin/$program" "$unit" || { echo "$(basename "$unit") does not start /usr/bin/$program"; status=1; }
  grep -qx "Requires=$program.socket" "$unit" || { echo "$(basename "$unit") does not require $program.socket"; status=1; }
done
[ $status = 0 ] && echo "the units differ only in the program they run"
exit $status
