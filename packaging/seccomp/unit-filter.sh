#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Prints the system-call filter a systemd unit asks for, in the form unit_sandbox reads, so that
# the filter can be applied where no systemd runs the unit:
#
#   default errno EPERM | default kill     what a call outside the allowed set gets
#   allow NAME...                          the allowed calls, every @group expanded
#   families AF_INET AF_INET6              RestrictAddressFamilies= (an allow list)
#   restrict-namespaces                    RestrictNamespaces=yes
#   deny-write-execute                     MemoryDenyWriteExecute=yes
#
# The groups are expanded by this machine's systemd-analyze, which knows the same sets as the
# systemd that will run the unit.
set -euo pipefail
unit=${1:?usage: unit-filter.sh UNIT-FILE}
command -v systemd-analyze >/dev/null || { echo "unit-filter.sh: systemd-analyze is missing" >&2; exit 2; }

# The [Service] section's Key=value lines, in order, as "Key value".
settings=$(awk '
  /^\[/ { service = ($0 == "[Service]"); next }
  service && /^[A-Za-z]+=/ { i = index($0, "="); print substr($0, 1, i - 1), substr($0, i + 1) }
' "$unit")

declare -A expanded=()
expand() {  # NAME: the calls it stands for, one per line
  local name=$1
  if [[ $name != @* ]]; then echo "$name"; return; fi
  [ -n "${expanded[$name]:-}" ] && return
  expanded[$name]=1
  local entries
  entries=$(systemd-analyze syscall-filter --no-pager "$name" 2>/dev/null | awk 'NR > 1 && $1 !~ /^#/ && NF { print $1 }')
  [ -n "$entries" ] || { echo "unit-filter.sh: systemd-analyze does not know $name" >&2; exit 1; }
  local entry
  for entry in $entries; do expand "$entry"; done
}

declare -A allowed=()
mode=""
errno=""
families=""
while read -r key value; do
  case $key in
    SystemCallFilter)
      [ -n "$value" ] || { allowed=(); mode=""; continue; }
      invert=""
      if [[ $value == ~* ]]; then invert=1; value=${value#\~}; fi
      if [ -z "$mode" ]; then
        [ -z "$invert" ] || { echo "unit-filter.sh: $unit starts with a deny list; only allow lists are handled" >&2; exit 1; }
        mode=allow
      fi
      for item in $value; do
        calls=$(expand "$item")
        for call in $calls; do
          if [ -n "$invert" ]; then unset "allowed[$call]"; else allowed[$call]=1; fi
        done
      done
      ;;
    SystemCallErrorNumber) errno=$value ;;
    RestrictAddressFamilies)
      [[ $value != ~* ]] || { echo "unit-filter.sh: only an allow list of address families is handled" >&2; exit 1; }
      families=$value ;;
    RestrictNamespaces) [ "$value" = yes ] && echo restrict-namespaces ;;
    MemoryDenyWriteExecute) [ "$value" = yes ] && echo deny-write-execute ;;
  esac
done <<<"$settings"

[ "$mode" = allow ] || { echo "unit-filter.sh: $unit has no SystemCallFilter= allow list" >&2; exit 1; }
if [ -n "$errno" ]; then echo "default errno $errno"; else echo "default kill"; fi
[ -z "$families" ] || echo "families $families"
printf '%s\n' "${!allowed[@]}" | sort | tr '\n' ' ' | sed 's/^/allow /; s/ $/\n/'
