#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Once a connection is open, serving a request allocates nothing and takes no lock: the calls
# to the allocator and to mutexes are counted by callgrind over the real binary, for a run of
# N1 requests and one of N2 on one keep-alive connection, and must not differ. A per-request
# std::string or a lock slipped into the request path shows here as 1.0 or more.
#
#   steady_state_test.sh BUILD_DIR
# Needs valgrind and a private network namespace (bench/count_instructions.sh); exits 77 without.
set -uo pipefail

build=${1:?build directory}
here=$(cd "$(dirname "$0")" && pwd)
count="$here/../../bench/count_instructions.sh"
command -v valgrind >/dev/null || { echo "skipped: valgrind is not installed"; exit 77; }
unshare -n true 2>/dev/null || { echo "skipped: no private network namespace (needs root)"; exit 77; }

export COUNT_CALLS="malloc calloc realloc free aligned_alloc posix_memalign pthread_mutex_lock pthread_rwlock_rdlock pthread_rwlock_wrlock"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name | requests per write | the request
cases=(
  "host page|1|GET / HTTP/1.1\r\nHost: bench.example\r\n\r\n"
  "maintenance page|1|GET /maintenance HTTP/1.1\r\nHost: bench.example\r\nUser-Agent: probe/1.0\r\nAccept: */*\r\n\r\n"
  "error page|1|GET /error/404 HTTP/1.1\r\nHost: bench.example\r\n\r\n"
  "error page, decoded path and query|1|GET /error/%34%31%38.html?from=proxy HTTP/1.1\r\nHost: bench.example\r\n\r\n"
  "catalogue miss|1|GET /error/299 HTTP/1.1\r\nHost: bench.example\r\n\r\n"
  "stylesheet|1|GET /static/error.css HTTP/1.1\r\nHost: bench.example\r\n\r\n"
  "stylesheet, one range|1|GET /static/error.css HTTP/1.1\r\nHost: bench.example\r\nRange: bytes=10-99\r\n\r\n"
  "stylesheet, not modified|1|GET /static/error.css HTTP/1.1\r\nHost: bench.example\r\nIf-None-Match: *\r\n\r\n"
  "HEAD|1|HEAD / HTTP/1.1\r\nHost: bench.example\r\n\r\n"
  "HTTP/1.0 keep-alive|1|GET / HTTP/1.0\r\nHost: bench.example\r\nConnection: keep-alive\r\n\r\n"
  "IPv6 literal Host|1|GET / HTTP/1.1\r\nHost: [::1]:6660\r\n\r\n"
  "body by Content-Length|1|POST /error/500 HTTP/1.1\r\nHost: bench.example\r\nContent-Length: 5\r\n\r\nhello"
  "chunked body|1|POST / HTTP/1.1\r\nHost: bench.example\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
  "16 pipelined|16|GET / HTTP/1.1\r\nHost: bench.example\r\n\r\n"
)

failed=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name depth request <<<"$entry"
  printf '%b' "$request" >"$work/request"
  if ! result=$("$count" "$build" vostrane "$work/request" "$depth" 16 216 2>"$work/log"); then
    echo "FAIL $name: the count did not run"; cat "$work/log"; failed=1; continue
  fi
  read -r instructions calls <<<"$result"
  # The difference of two whole runs: start-up and shutdown, timed by the clock, may make a
  # call or two fewer in the longer run, which rounds to -0.0; one call per request is 1.0.
  if [ "$calls" != "0.0" ] && [ "$calls" != "-0.0" ]; then
    echo "FAIL $name: $calls calls per request to the allocator or a lock ($instructions instructions)"
    failed=1
  else
    echo "ok   $name: no allocation or lock per request ($instructions instructions)"
  fi
done
exit $failed
