#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The server starts, serves and stops under its unit's system-call filter and address families,
# applied with libseccomp by unit_sandbox from what unit-filter.sh reads out of the unit file:
#   UNIT-FILE BINARY UNIT-SANDBOX SOAK-CLIENT
# Two runs. The first is the unit as written: calls outside the filter fail with its
# SystemCallErrorNumber=, the descriptor limit is its LimitNOFILE=. The second ends the server
# on any call outside the filter, so a call the server would survive still shows, and starts it
# with a soft descriptor limit below the hard one, so that raising it runs under the filter too.
# As root, both drop to an unprivileged user first, as DynamicUser= does.
set -euo pipefail
unit=${1:?unit file} binary=${2:?server binary} sandbox=${3:?unit_sandbox} soak=${4:?soak_client}
here=$(cd "$(dirname "$0")" && pwd)
filter_of=$here/../../packaging/seccomp/unit-filter.sh
command -v systemd-analyze >/dev/null || { echo "skipped: systemd-analyze expands the unit's groups and is not installed"; exit 77; }
command -v curl >/dev/null || { echo "skipped: curl is not installed"; exit 77; }

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"

"$filter_of" "$unit" >"$work/filter"
calls=$(grep '^allow ' "$work/filter" | wc -w)
echo "$(basename "$unit"): $((calls - 1)) system calls allowed; $(grep -v '^allow ' "$work/filter" | tr '\n' ';' | sed 's/;$//; s/;/; /g')"
nofile=$(sed -n 's/^LimitNOFILE=//p' "$unit")
[ -n "$nofile" ] || { echo "$(basename "$unit") sets no LimitNOFILE="; exit 1; }
if ! prlimit --nofile="$nofile:$nofile" true 2>/dev/null; then
  echo "this machine does not let the hard descriptor limit rise to $nofile: running with $(ulimit -Hn) instead"
  nofile=$(ulimit -Hn)
fi
user=()
[ "$(id -u)" = 0 ] && user=(--user=61666)
# The server runs from a copy the dropped user can read, wherever the build folder is.
cp "$binary" "$work/server" && chmod 755 "$work/server"

fail() { echo "FAILED ($1): $2"; [ -f "$work/log" ] && sed 's/^/  log: /' "$work/log"; exit 1; }

run() {  # MODE LIMITS SANDBOX-OPTIONS...
  local mode=$1 limits=$2; shift 2
  : >"$work/log"
  (cd / && exec prlimit --nofile="$limits" "$sandbox" "$@" "${user[@]}" "$work/filter" "$work/server") 2>"$work/log" &
  pid=$!
  local up=""
  for _ in $(seq 100); do
    if curl -s -o /dev/null --max-time 1 http://127.0.0.1:6660/; then up=1; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$up" ] || fail "$mode" "the server did not come up"

  # The filters are on the server itself: seccomp in filter mode, one filter per setting.
  local status
  status=$(cat "/proc/$pid/status")
  grep -q '^Seccomp:[[:space:]]*2$' <<<"$status" || fail "$mode" "the server runs without a seccomp filter"
  grep -q '^Seccomp_filters:[[:space:]]*4$' <<<"$status" || fail "$mode" "expected 4 filters: $(grep Seccomp_filters <<<"$status")"
  grep -q '^NoNewPrivs:[[:space:]]*1$' <<<"$status" || fail "$mode" "no_new_privs is not set"
  if [ ${#user[@]} -gt 0 ]; then
    grep -q '^Uid:[[:space:]]*61666[[:space:]]' <<<"$status" || fail "$mode" "the server kept its user: $(grep Uid <<<"$status")"
    grep -q '^CapEff:[[:space:]]*0*$' <<<"$status" || fail "$mode" "the server kept capabilities"
  fi
  local threads
  threads=$(sed -n 's/^Threads:[[:space:]]*//p' <<<"$status")
  [ "$threads" -gt 1 ] || fail "$mode" "no event-loop threads started ($threads)"
  local soft
  soft=$(awk '/^Max open files/ { print $4 }' "/proc/$pid/limits")
  [ "$soft" = "${limits#*:}" ] || fail "$mode" "the soft descriptor limit is $soft, not ${limits#*:}"

  local page
  page=$(curl -s --max-time 5 -H 'Host: filtered' http://127.0.0.1:6660/)
  grep -q 'No website exists at filtered.' <<<"$page" || fail "$mode" "the default page did not come: $page"
  [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 'http://[::1]:6660/error/503.html')" = 503 ] ||
    fail "$mode" "no 503 over IPv6"
  [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:6660/maintenance)" = 200 ] ||
    fail "$mode" "no maintenance page"
  # Every route, HEAD, ranges, bad requests, resets and lingering closes for two seconds.
  local load
  load=$("$soak" 6660 2 4)
  echo "$mode: soak client: $load"
  grep -q 'failures 0' <<<"$load" || fail "$mode" "answers failed under the filter"

  kill -TERM "$pid"
  local code=0
  wait "$pid" || code=$?
  pid=""
  [ $code != $((128 + 31)) ] || fail "$mode" "a system call outside the unit's filter ended the server (SIGSYS)"
  [ $code = $((128 + 15)) ] || fail "$mode" "the server ended with status $code, not by SIGTERM"
  grep -q 'Starting Server at :6660' "$work/log" || fail "$mode" "no start-up line"
  # The soak client asks for pages whose status allows no body (/error/204), which the server
  # logs as a template error, a few a second, counting the rest; any other line would be a
  # failure the filter caused.
  if grep -v -e 'Starting Server at :6660' -e 'Template Execution Error: http: response status 204 allows no body' \
       -e 'log: suppressed [0-9]* lines\? that clients caused, beyond 5 a second' \
       "$work/log" | grep -q .; then
    fail "$mode" "the log has lines other than the start-up line and the soak client's bodiless pages"
  fi
  echo "$mode: $threads threads served under the filter and stopped by SIGTERM"
}

# Controls, so that a pass above means something: the same filter without listen() ends the
# server with SIGSYS, and one allowing no Internet families leaves it unable to listen.
control() {  # WHAT FILTER-FILE EXPECTED-STATUS [SANDBOX-OPTIONS...]
  local what=$1 filter=$2 expected=$3; shift 3
  local code=0
  (cd / && exec timeout -s KILL 10 "$sandbox" "$@" "${user[@]}" "$filter" "$work/server") 2>"$work/log" || code=$?
  [ "$code" = "$expected" ] || fail "control: $what" "ended with status $code, not $expected"
  echo "control: $what: status $code"
}
sed 's/ listen / /' "$work/filter" >"$work/no-listen"
control "no listen()" "$work/no-listen" $((128 + 31)) --denied=kill
sed 's/^families .*/families AF_UNIX/' "$work/filter" >"$work/unix-only"
control "AF_UNIX only" "$work/unix-only" 1
grep -q 'Address family not supported' "$work/log" || fail "control: AF_UNIX only" "no address-family error logged"

run "as the unit says" "$nofile:$nofile"
run "any call outside the filter ends it" "1024:$nofile" --denied=kill
echo "$(basename "$binary") runs under $(basename "$unit")'s filter"
