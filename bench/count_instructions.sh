#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Instructions one request costs a server, by callgrind: the server's whole run is counted
# twice, once serving N1 requests and once N2, on one connection, and the difference is
# divided by N2 - N1, so that start-up and shutdown cancel out. Instruction counts do not
# depend on what else the machine runs: they repeat to a fraction of an instruction per
# request, where wall-clock figures here drift by more than 2x within an hour.
#
#   bench/count_instructions.sh BUILD_DIR vostrane|limit REQUEST_FILE DEPTH [N1 N2]
# REQUEST_FILE: the bytes of one request, as wrk sends them (request_replay capture);
# DEPTH: requests per write (16 for the pipelined row), 0 for a new connection per request.
# N1 and N2 default to 16 and 2016. Prints the count per request, with one decimal.
# COUNT_CALLS="malloc free ...": prints after it, the same way, the calls per request made to
# those functions (callgrind_calls.py reads them from the same run).
#
# Each count runs the server in a private network namespace of its own, on one CPU (one loop),
# so that vostrane can have its port whatever else runs, and nothing but the replayed requests
# reaches it. Needs root (unshare -n) and valgrind; exits 77 without them.
set -euo pipefail

build=${1:?build directory}
server=${2:?vostrane or limit}
request=${3:?request file}
depth=${4:?requests per write}
n1=${5:-16}
n2=${6:-2016}

command -v valgrind >/dev/null || { echo "skipped: valgrind is not installed" >&2; exit 77; }
unshare -n true 2>/dev/null || { echo "skipped: no private network namespace (needs root)" >&2; exit 77; }

case $server in
  vostrane) command=("$build/vostrane"); port=6660 ;;
  limit) command=("$build/bench/reference_server" 6662 1); port=6662 ;;
  *) echo "unknown server $server" >&2; exit 2 ;;
esac

# The first CPU this script may use: one loop in vostrane, one in the reference.
cpu=$(taskset -pc $$ | sed 's/.*: //; s/[-,].*//')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The total instructions of one run of the server that serves `count` requests.
total() {
  local count=$1
  # The server stops on SIGTERM (the reference by its default action); callgrind writes its
  # counts either way.
  unshare -n bash -c '
    ip link set lo up
    taskset -c "$6" valgrind --tool=callgrind --callgrind-out-file="$1/counts" "${@:7}" 2>"$1/valgrind.log" &
    server=$!
    answered=$("$2" send "$3" "$4" "$5" '"$depth"' || true)
    kill -TERM "$server"; wait "$server" 2>/dev/null || true
    [ "$answered" = "$5" ] || { echo "only ${answered:-0} of $5 answers came" >&2; exit 1; }
  ' count "$work" "$build/bench/request_replay" "$port" "$request" "$count" "$cpu" "${command[@]}"
  local calls=0
  [ -n "${COUNT_CALLS:-}" ] &&
    calls=$("${PYTHON:-/usr/bin/python3}" "$(dirname "$0")/callgrind_calls.py" "$work/counts" $COUNT_CALLS)
  echo "$(awk '/^totals:/ {print $2}' "$work/counts") $calls"
}

read -r t1 c1 < <(total "$n1")
read -r t2 c2 < <(total "$n2")
awk -v a="$t1" -v b="$t2" -v n="$((n2 - n1))" 'BEGIN { printf "%.1f", (b - a) / n }'
[ -n "${COUNT_CALLS:-}" ] && awk -v a="$c1" -v b="$c2" -v n="$((n2 - n1))" 'BEGIN { printf " %.1f", (b - a) / n }'
echo
