#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# vostrane against nginx (configured to answer the same bytes) and against the limit, the
# bench's own reference server (reference_server.cpp: the same bytes with the least work), in
# the same run: pinned to the same cores, wrk on the others, one round of each server after
# the other with the order turning every round. Per row it prints:
#   - each server's median requests/s, vostrane/nginx and vostrane/limit (medians of the
#     rounds' ratios, and their spread from the lowest round to the highest) and each one's p99;
#   - callgrind's instructions per request for vostrane and the limit, for the bytes wrk sends
#     on that row (count_instructions.sh): they do not drift, so a change shows at once;
#   - the CPU each server used, as a share of its cores, and the CPU wrk used, as a share of
#     its threads; a row where wrk's threads were 90 % busy or more says wrk-bound: its figures
#     are the load generator's, not the server's.
# Then rows with a crowd of keep-alive connections (p99, the slowest answer, and the answers
# that took over 2 s), then memory figures.
#
#   bench/run.sh BUILD_DIR [--smoke]
# --smoke: one round of one second per path at 64 connections on one core, and a short count
# of instructions, to keep the harness working; it asserts no figure.
# BENCH_ROUNDS, BENCH_SECONDS, BENCH_CORES (a list such as "2 4"), BENCH_CROWD_ROUNDS and
# BENCH_CROWD_SECONDS shorten a run while tuning; figures to report come from the defaults.
set -euo pipefail

build=${1:?build directory}
smoke=${2:-}
vostrane="$build/vostrane"
idle_client="$build/bench/idle_connections"
first_answer="$build/bench/first_answer"
reference="$build/bench/reference_server"
reference_check="$build/bench/reference_check"
request_replay="$build/bench/request_replay"
# Nine short rounds rather than a few long ones: rounds here spread from 0.6 to 1.0 of each
# other, and the median of nine ratios shrugs off a burst of other work on the machine, which
# would move one of three or five.
rounds=${BENCH_ROUNDS:-9}
seconds=${BENCH_SECONDS:-6}
# A crowd's rows are about its first seconds, when every connection arrives at once, and its
# tail: fewer, longer rounds.
crowd_rounds=${BENCH_CROWD_ROUNDS:-3}
crowd_seconds=${BENCH_CROWD_SECONDS:-15}
# Requests counted by callgrind: per request = (T(n2) - T(n1)) / (n2 - n1).
count_n1=16
count_n2=2016
if [ "$smoke" = "--smoke" ]; then
  rounds=1; seconds=1; crowd_rounds=1; crowd_seconds=1; count_n2=176
fi

for tool in wrk nginx taskset curl; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (make bench installs it)"; exit 77; }
done
for program in "$vostrane" "$reference" "$reference_check" "$request_replay"; do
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
capture_port=6663
clock_ticks=$(getconf CLK_TCK)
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

cpu_ticks() {  # the user and system time of a process and all its children, in clock ticks
  local total=0 pid
  for pid in "$@" $(pgrep -P "$(IFS=,; echo "$*")" 2>/dev/null || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# One wrk run; prints "rps p99_ms bad server_cpu wrk_cpu max_ms over" where bad counts errors
# and unexpected statuses, server_cpu is the share of the server's cores it used and wrk_cpu
# the share of wrk's threads (both in %), and over counts the answers that took longer than
# wrk's time-out of 2 s (wrk records their latency nowhere else). With `crowd` set, those are
# the row's measure rather than errors.
run_wrk() {
  local server=$1 path=$2 connections=$3 expect=$4 duration=$5; shift 5
  local threads=$(( wrk_threads < connections ? wrk_threads : connections ))
  local before after times TIMEFORMAT='%R %U %S'
  before=$(cpu_ticks "${server_pid[$server]}")
  times=$( { time taskset -c "$wrk_cores" wrk -t "$threads" -c "$connections" -d "${duration}s" \
        --timeout 2s --latency -H "Host: $host" "$@" "http://127.0.0.1:${server_port[$server]}$path" \
        > "$work/last-wrk.txt" 2>&1; } 2>&1 )
  after=$(cpu_ticks "${server_pid[$server]}")
  local out rps p99 max errors timeouts non2xx total server_cpu wrk_cpu
  out=$(cat "$work/last-wrk.txt")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  max=$(awk '$1=="Latency" && NF >= 4 {print $4; exit}' <<<"$out")
  errors=$(awk '/Socket errors/ {gsub(",",""); s=0; for (i=4;i<=NF;i+=2) if ($(i-1) != "timeout") s+=$i; print s}' <<<"$out")
  timeouts=$(awk '/Socket errors/ {gsub(",",""); print $NF}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  errors=${errors:-0}; timeouts=${timeouts:-0}; non2xx=${non2xx:-0}
  local bad=$errors
  [ -z "${crowd:-}" ] && bad=$((bad + timeouts))
  if [ "$expect" = 2xx ]; then bad=$((bad + non2xx)); else bad=$((bad + total - non2xx)); fi
  read -r server_cpu wrk_cpu < <(awk -v t="$times" -v ticks="$((after - before))" -v hz="$clock_ticks" \
    -v cores="$server_core_count" -v threads="$threads" \
    'BEGIN { split(t, f, " "); wall = f[1] > 0 ? f[1] : 1;
             printf "%.0f %.0f\n", 100 * ticks / hz / wall / cores, 100 * (f[2] + f[3]) / wall / threads }')
  echo "${rps:-0} $(to_ms "${p99:-0}") $bad $server_cpu $wrk_cpu $(to_ms "${max:-0}") $timeouts"
}

# Instructions per request for each server, by the bytes wrk sends on a row: counted once per
# kind of request and kept for every row that sends it.
declare -A instructions=()
count_row() {  # PATH WRK_ARGS...; prints "vostrane limit" instructions per request
  local path=$1; shift
  local key="$path $*"
  if [ -z "${instructions[$key]:-}" ]; then
    local depth=1 arg
    for arg in "$@"; do
      case $arg in
        *pipeline.lua) depth=16 ;;
        "Connection: close") depth=0 ;;
      esac
    done
    port_free "$capture_port"
    "$request_replay" capture "$capture_port" "$work/request" & local capture_pid=$!
    sleep 0.1
    timeout 10 wrk -t 1 -c 1 -d 1s -H "Host: $host" "$@" "http://127.0.0.1:$capture_port$path" \
      >/dev/null 2>&1 || true
    wait "$capture_pid" 2>/dev/null || true
    local v=n/a l=n/a
    if [ -s "$work/request" ]; then
      v=$("$(dirname "$0")/count_instructions.sh" "$build" vostrane "$work/request" "$depth" \
          "$count_n1" "$count_n2" 2>>"$work/counts.log") || v=n/a
      l=$("$(dirname "$0")/count_instructions.sh" "$build" limit "$work/request" "$depth" \
          "$count_n1" "$count_n2" 2>>"$work/counts.log") || l=n/a
    fi
    rm -f "$work/request"
    instructions[$key]="$v $l"
  fi
  echo "${instructions[$key]}"
}

to_ms() {
  awk -v v="$1" 'BEGIN { n=v+0; if (v ~ /us$/) n/=1000; else if (v ~ /ms$/) n=n; else if (v ~ /s$/) n*=1000; printf "%.3f", n }'
}

# wrk records no percentiles above p50 when requests are pipelined; it prints them as 0.
ms_or_na() { awk '{ print ($1 + 0 == 0 ? "n/a" : sprintf("%.2f", $1)) }'; }

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }

spread() { sort -g | awk 'NR==1 {lo=$1} {hi=$1} END {printf "%s-%s", lo, hi}'; }

# The value of `kind` that each of the servers' rounds left, as "v n l" medians.
medians_of() {
  local -n values=$1
  local server out=()
  for server in "${servers[@]}"; do out+=("$(printf '%s\n' ${values[$server]} | median)"); done
  echo "${out[*]}"
}

servers=(vostrane nginx limit)
declare -A server_port=([vostrane]=6660 [nginx]=$nginx_port [limit]=$reference_port)
declare -A server_pid=()

# One row: every round runs the three servers one after the other, each round starting with the
# next one, so that a drift of the machine falls on all three alike; a ratio is taken within a
# round, never across rounds.
scenario() {
  local name=$1 path=$2 connections=$3 expect=$4; shift 4
  local count_v count_l
  read -r count_v count_l < <(count_row "$path" "$@")
  local -A rps=() p99=() server_cpu=() wrk_cpu=() max=() over=()
  local vs_nginx=() vs_limit=() round i server
  local row_rounds=$rounds duration=$seconds
  [ -n "${crowd:-}" ] && { row_rounds=$crowd_rounds; duration=$crowd_seconds; }
  for round in $(seq "$row_rounds"); do
    local -A this=()
    for i in 0 1 2; do
      server=${servers[$(( (round - 1 + i) % 3 ))]}
      local r l bad s w m o
      read -r r l bad s w m o < <(run_wrk "$server" "$path" "$connections" "$expect" "$duration" "$@")
      this[$server]=$r
      rps[$server]+="$r "; p99[$server]+="$l "; server_cpu[$server]+="$s "; wrk_cpu[$server]+="$w "
      max[$server]+="$m "; over[$server]+="$o "
      if [ "$bad" -gt 0 ]; then
        echo "  $server: $bad errors or unexpected answers in $name" >&2; failures=$((failures + 1))
      fi
    done
    vs_nginx+=("$(ratio "${this[vostrane]}" "${this[nginx]}")")
    vs_limit+=("$(ratio "${this[vostrane]}" "${this[limit]}")")
  done
  local med=() lat=() bound=""
  for server in "${servers[@]}"; do
    med+=("$(printf '%s\n' ${rps[$server]} | median)")
    lat+=("$(printf '%s\n' ${p99[$server]} | median | ms_or_na)")
    local busy
    busy=$(printf '%s\n' ${wrk_cpu[$server]} | median)
    [ "${busy%.*}" -ge 90 ] && bound+=" ${server}"
  done
  local count_ratio=n/a
  [ "$count_v" != n/a ] && [ "$count_l" != n/a ] && count_ratio=$(ratio "$count_v" "$count_l")
  local cpu
  cpu="$(medians_of server_cpu | tr ' ' /) $(medians_of wrk_cpu | tr ' ' /)"
  if [ -n "${crowd:-}" ]; then
    # Each round's count, not a median: a few slow answers in one round is what this row is for.
    local slowest
    slowest=$(for server in "${servers[@]}"; do printf '%s\n' ${max[$server]} | median; done | \
              awk '{printf "%s%.0f", (NR > 1 ? "/" : ""), $1}')
    local counts
    counts=$(for server in "${servers[@]}"; do echo ${over[$server]}; done | tr ' ' , | paste -sd /)
    printf '%-28s %9.0f %9.0f %9.0f %8s %8s %7s %7s %7s %9s %13s  %s\n' "$name" "${med[@]}" \
      "$(printf '%s\n' "${vs_nginx[@]}" | median)" "$(printf '%s\n' "${vs_limit[@]}" | median)" \
      "${lat[@]}" "$slowest" "$counts" "$cpu"
  else
    printf '%-28s %9.0f %9.0f %9.0f %8s %8s %7s %7s %7s %7s %7s %6s  %s  %s | %s%s\n' "$name" "${med[@]}" \
      "$(printf '%s\n' "${vs_nginx[@]}" | median)" "$(printf '%s\n' "${vs_limit[@]}" | median)" \
      "${lat[@]}" "$count_v" "$count_l" "$count_ratio" "$cpu" \
      "$(printf '%s\n' "${vs_nginx[@]}" | spread)" "$(printf '%s\n' "${vs_limit[@]}" | spread)" \
      "${bound:+   wrk-bound:$bound}"
  fi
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
  server_pid=([vostrane]=$vostrane_pid [nginx]=$nginx_pid [limit]=$reference_pid)
  server_core_count=$n
  local v_start n_start
  v_start=$(rss_kib "$vostrane_pid"); n_start=$(rss_kib "$nginx_pid")
  echo
  echo "== $n server core(s) ($server_cores), wrk on $wrk_cores with $wrk_threads threads ($((cores - n)) for new connections); $rounds rounds of ${seconds}s =="
  printf '%-28s %9s %9s %9s %8s %8s %7s %7s %7s %7s %7s %6s  %s  %s\n' "req/s, median of rounds" \
    vostrane nginx limit v/nginx v/limit "p99 v" "p99 n" "p99 l" "instr v" "instr l" "v/l" \
    "cpu% v/n/l wrk% v/n/l" "rounds' spread: v/nginx | v/limit"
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
  echo "(p99 in ms of vostrane, nginx and the limit; n/a where wrk recorded none, as it may not when pipelining."
  echo " instr: callgrind's instructions per request of vostrane and the limit on one connection, for the row's bytes."
  echo " cpu%: of the server's cores; wrk%: of wrk's threads, median of rounds; wrk-bound: wrk's threads were 90 % busy or more)"
  # A crowd that connects at once, as after a proxy's restart: what shows is how fast each
  # server takes in the backlog, and the tail.
  echo
  printf '%-28s %9s %9s %9s %8s %8s %7s %7s %7s %9s %13s  %s\n' \
    "crowd: $crowd_rounds rounds of ${crowd_seconds}s" vostrane nginx limit v/nginx v/limit \
    "p99 v" "p99 n" "p99 l" "max ms" "over 2 s" "cpu% v/n/l wrk% v/n/l"
  local crowd=1
  for connections in 1000 5000; do
    [ -n "$smoke" ] && [ "$connections" != 1000 ] && continue
    scenario "/, $connections conns" / "$connections" 2xx
  done
  crowd=
  echo "(max: the median of rounds of the slowest answer wrk recorded under its 2 s time-out; over 2 s: each"
  echo " round's count of answers that took longer, per server, v/n/l)"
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
