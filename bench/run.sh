#!/usr/bin/env bash
# vostrane against nginx (configured to answer the same bytes) and against the limit, the
# bench's own reference server (reference_server.cpp: the same bytes with the least work), in
# the same run: pinned to the same cores, wrk on the others, one round of each server after
# the other with the order turning every round. Per row it prints each server's median
# requests/s, vostrane/nginx and vostrane/limit (medians of the rounds' ratios) and each one's
# p99, then memory figures.
#
#   bench/run.sh BUILD_DIR [--smoke]
# --smoke: one round of one second per path at 64 connections on one core, to keep the harness
# working; it asserts no figure.
# BENCH_ROUNDS, BENCH_SECONDS and BENCH_CORES (a list such as "2 4") shorten a run while
# tuning; figures to report come from the defaults.
set -euo pipefail

build=${1:?build directory}
smoke=${2:-}
vostrane="$build/vostrane"
idle_client="$build/bench/idle_connections"
first_answer="$build/bench/first_answer"
reference="$build/bench/reference_server"
reference_check="$build/bench/reference_check"
# Five short rounds rather than three long ones: the median of five ratios shrugs off a burst of
# other work on the machine, which would move one of three.
rounds=${BENCH_ROUNDS:-5}
seconds=${BENCH_SECONDS:-6}
[ "$smoke" = "--smoke" ] && { rounds=1; seconds=1; }

for tool in wrk nginx taskset curl; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (make bench installs it)"; exit 77; }
done
for program in "$vostrane" "$reference" "$reference_check"; do
  [ -x "$program" ] || { echo "$program is not built" >&2; exit 1; }
done

cores=$(nproc)
work=$(mktemp -d)
server_pids=()
cleanup() {
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

host=bench.example
nginx_port=6661
reference_port=6662
failures=0

# Each server must be the only one on its port, or the figures would be another program's.
port_free() {
  if curl -s -o /dev/null "http://127.0.0.1:$1/"; then
    echo "something already answers on port $1" >&2; exit 1
  fi
}

# The bytes nginx answers are vostrane's own, with the host put back as nginx's variable.
fetch_vostrane_pages() {
  port_free 6660
  "$vostrane" 2>"$work/vostrane-fetch.log" & local pid=$!
  for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:6660/ && break; sleep 0.05; done
  curl -s -H "Host: $host" http://127.0.0.1:6660/ > "$work/default.html"
  curl -s -H "Host: $host" http://127.0.0.1:6660/maintenance > "$work/maintenance.html"
  curl -s -H "Host: $host" http://127.0.0.1:6660/error/404 > "$work/error404.html"
  mkdir -p "$work/docroot/static"
  curl -s http://127.0.0.1:6660/static/error.css > "$work/docroot/static/error.css"
  chmod -R a+rX "$work"  # nginx's workers read the stylesheet as an unprivileged user
  kill "$pid"; wait "$pid" 2>/dev/null || true
}

write_nginx_conf() {
  local workers=$1
  local page maintenance error
  page=$(sed "s/$host/\$http_host/g" "$work/default.html")
  maintenance=$(sed "s/$host/\$http_host/g" "$work/maintenance.html")
  error=$(cat "$work/error404.html")
  cat > "$work/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
daemon off;
events { worker_connections 20000; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 120s;
  keepalive_requests 10000000;
  server_tokens off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  types { text/css css; }
  charset utf-8;
  charset_types text/css text/html;
  server {
    listen 127.0.0.1:$nginx_port reuseport;
    root $work/docroot;
    location /static/ { }
    location /error/ { default_type "text/html"; return 404 '$error'; }
    location = /maintenance { default_type "text/html"; return 200 '$maintenance'; }
    location / { default_type "text/html"; return 200 '$page'; }
  }
}
CONF
}

wait_for() {  # PORT NAME LOG
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return; sleep 0.05; done
  echo "$2 did not start" >&2; cat "$3" >&2 2>/dev/null; exit 1
}

start_vostrane() {
  port_free 6660
  taskset -c "$1" "$vostrane" 2>>"$work/vostrane.log" & vostrane_pid=$!
  server_pids+=("$vostrane_pid")
  wait_for 6660 vostrane "$work/vostrane.log"
}

start_nginx() {
  port_free "$nginx_port"
  taskset -c "$1" nginx -c "$work/nginx.conf" -p "$work" 2>>"$work/nginx-start.log" & nginx_pid=$!
  server_pids+=("$nginx_pid")
  wait_for "$nginx_port" nginx "$work/nginx-error.log"
}

start_reference() {  # CORES COUNT
  port_free "$reference_port"
  taskset -c "$1" "$reference" "$reference_port" "$2" 2>>"$work/reference.log" & reference_pid=$!
  server_pids+=("$reference_pid")
  wait_for "$reference_port" "the reference server" "$work/reference.log"
}

rss_kib() {  # the resident memory of a process and all its children
  local total=0 pid
  for pid in "$@" $(pgrep -P "$(IFS=,; echo "$*")" 2>/dev/null || true); do
    total=$((total + $(awk '/VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# One wrk run; prints "rps p99_ms bad" where bad counts errors and unexpected statuses.
run_wrk() {
  local port=$1 path=$2 connections=$3 expect=$4; shift 4
  local threads=$(( wrk_threads < connections ? wrk_threads : connections ))
  local out
  out=$(taskset -c "$wrk_cores" wrk -t "$threads" -c "$connections" -d "${seconds}s" --latency \
        -H "Host: $host" "$@" "http://127.0.0.1:$port$path" 2>&1)
  echo "$out" > "$work/last-wrk.txt"
  local rps p99 errors non2xx total
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  errors=$(awk '/Socket errors/ {gsub(",",""); s=0; for (i=4;i<=NF;i+=2) s+=$i; print s}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  errors=${errors:-0}; non2xx=${non2xx:-0}
  local bad=$errors
  if [ "$expect" = 2xx ]; then bad=$((bad + non2xx)); else bad=$((bad + total - non2xx)); fi
  echo "${rps:-0} $(to_ms "${p99:-0}") $bad"
}

to_ms() {
  awk -v v="$1" 'BEGIN { n=v+0; if (v ~ /us$/) n/=1000; else if (v ~ /ms$/) n=n; else if (v ~ /s$/) n*=1000; printf "%.3f", n }'
}

# wrk records no percentiles above p50 when requests are pipelined; it prints them as 0.
ms_or_na() { awk '{ print ($1 + 0 == 0 ? "n/a" : sprintf("%.2f", $1)) }'; }

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }

servers=(vostrane nginx limit)
declare -A server_port=([vostrane]=6660 [nginx]=$nginx_port [limit]=$reference_port)

# One row: every round runs the three servers one after the other, each round starting with the
# next one, so that a drift of the machine falls on all three alike; a ratio is taken within a
# round, never across rounds.
scenario() {
  local name=$1 path=$2 connections=$3 expect=$4; shift 4
  local -A rps=() p99=()
  local vs_nginx=() vs_limit=() round i server
  for round in $(seq "$rounds"); do
    local -A this=()
    for i in 0 1 2; do
      server=${servers[$(( (round - 1 + i) % 3 ))]}
      local r l bad
      read -r r l bad < <(run_wrk "${server_port[$server]}" "$path" "$connections" "$expect" "$@")
      this[$server]=$r
      rps[$server]+="$r "; p99[$server]+="$l "
      if [ "$bad" -gt 0 ]; then
        echo "  $server: $bad errors or unexpected answers in $name" >&2; failures=$((failures + 1))
      fi
    done
    vs_nginx+=("$(ratio "${this[vostrane]}" "${this[nginx]}")")
    vs_limit+=("$(ratio "${this[vostrane]}" "${this[limit]}")")
  done
  local med=() lat=()
  for server in "${servers[@]}"; do
    med+=("$(printf '%s\n' ${rps[$server]} | median)")
    lat+=("$(printf '%s\n' ${p99[$server]} | median | ms_or_na)")
  done
  printf '%-28s %9.0f %9.0f %9.0f %8s %8s %7s %7s %7s   %s | %s\n' "$name" "${med[@]}" \
    "$(printf '%s\n' "${vs_nginx[@]}" | median)" "$(printf '%s\n' "${vs_limit[@]}" | median)" \
    "${lat[@]}" "${vs_nginx[*]}" "${vs_limit[*]}"
}

bench_cores() {
  local n=$1
  local server_cores="0-$((n - 1))"
  [ "$n" = 1 ] && server_cores=0
  wrk_cores="$n-$((cores - 1))"
  # Two client threads per server core keep the servers, not wrk, the limit.
  wrk_threads=$(( cores - n < 2 * n ? cores - n : 2 * n ))
  [ "$wrk_threads" -lt 1 ] && wrk_threads=1
  write_nginx_conf "$n"
  start_vostrane "$server_cores"; start_nginx "$server_cores"; start_reference "$server_cores" "$n"
  local v_start n_start
  v_start=$(rss_kib "$vostrane_pid"); n_start=$(rss_kib "$nginx_pid")
  echo
  echo "== $n server core(s) ($server_cores), wrk on $wrk_cores with $wrk_threads threads ($((cores - n)) for new connections); $rounds rounds of ${seconds}s =="
  printf '%-28s %9s %9s %9s %8s %8s %7s %7s %7s   %s\n' "req/s, median of rounds" vostrane nginx limit \
    v/nginx v/limit "p99 v" "p99 n" "p99 l" "each round: v/nginx | v/limit"
  local path connections
  for path in / /maintenance /error/404 /static/error.css; do
    local expect=2xx
    [ "$path" = /error/404 ] && expect=404
    for connections in 64 256; do
      [ -n "$smoke" ] && [ "$connections" != 64 ] && continue
      scenario "$path, $connections conns" "$path" "$connections" "$expect"
    done
  done
  # A new connection costs the client about what it costs the server: with two threads per
  # server core wrk, not the servers, ran out of CPU on this row.
  local keep_alive_threads=$wrk_threads
  wrk_threads=$((cores - n))
  scenario "new connection per request" / 64 2xx -H "Connection: close"
  wrk_threads=$keep_alive_threads
  local v_load n_load
  v_load=$(rss_kib "$vostrane_pid"); n_load=$(rss_kib "$nginx_pid")
  scenario "16 pipelined per write" / 64 2xx -s "$(dirname "$0")/pipeline.lua"
  echo "(p99 in ms of vostrane, nginx and the limit; n/a where wrk recorded none, as it may not when pipelining)"
  echo "RSS KiB at start: vostrane $v_start, nginx $n_start; after load: vostrane $v_load, nginx $n_load"
  if [ -x "$idle_client" ]; then
    local count=10000
    [ -n "$smoke" ] && count=500
    for target in "vostrane $vostrane_pid 6660" "nginx $nginx_pid $nginx_port"; do
      set -- $target
      local before after
      before=$(rss_kib "$2")
      "$idle_client" "$3" "$count" "$work/idle-ready" & local idle_pid=$!
      for _ in $(seq 200); do [ -e "$work/idle-ready" ] && break; sleep 0.05; done
      sleep 0.5
      after=$(rss_kib "$2")
      kill "$idle_pid"; wait "$idle_pid" 2>/dev/null || true; rm -f "$work/idle-ready"
      echo "$1: RSS $before KiB idle, $after KiB with $count idle keep-alive connections: $(( (after - before) * 1024 / count )) bytes each"
    done
  fi
  kill "$vostrane_pid" "$nginx_pid" "$reference_pid"
  wait "$vostrane_pid" "$nginx_pid" "$reference_pid" 2>/dev/null || true
  sleep 0.5
  [ -x "$first_answer" ] && start_to_first_answer "$server_cores"
}

# From the fork to the first complete answer, median of five starts.
start_to_first_answer() {
  local v=() n=() i
  for i in 1 2 3 4 5; do
    v+=("$("$first_answer" 6660 taskset -c "$1" "$vostrane" 2>>"$work/vostrane.log")")
    n+=("$("$first_answer" "$nginx_port" taskset -c "$1" nginx -c "$work/nginx.conf" -p "$work" 2>>"$work/nginx-start.log")")
    sleep 0.2
  done
  echo "start to first answer, ms (median of 5): vostrane $(printf '%s\n' "${v[@]}" | median), nginx $(printf '%s\n' "${n[@]}" | median)"
}

# A limit is only one while the reference gives vostrane's bytes.
port_free 6660; port_free "$reference_port"
"$reference_check" "$vostrane" "$reference" "$reference_port" 2>>"$work/vostrane.log" ||
  { echo "the reference server no longer answers vostrane's bytes: no limit to measure against" >&2; exit 1; }
fetch_vostrane_pages
ulimit -n "$(ulimit -Hn)"
if [ -n "$smoke" ]; then
  bench_cores 1
elif [ -n "${BENCH_CORES:-}" ]; then
  for n in $BENCH_CORES; do bench_cores "$n"; done
else
  bench_cores 2
  [ "$cores" -ge 8 ] && bench_cores 4
fi
if [ "$failures" -gt 0 ]; then echo "FAILED: $failures runs had errors or unexpected answers"; exit 1; fi
echo "benchmark finished"
