#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The published nginx and haproxy examples, deploy/nginx/*.conf and deploy/haproxy/vostrane.cfg,
# in front of the real server: Debian's nginx and haproxy on a high port of a private network
# namespace's loopback, a small application on 127.0.0.1:8080 that answers any status it is
# asked for, and vostrane on 6660. For every error code an example names: the status the client
# gets, vostrane's page for it byte for byte, its JSON form when the client's Accept asks for
# it, the stylesheet the page links fetched through the proxy on the client's host (or carried
# inline), and for the default backend the Host the page names. Then the same with the
# application stopped, and with vostrane stopped: the pages as files. A copy of the nginx
# example with "error_page ... = @vostrane" must fail these checks, so they can tell.
#   VOSTRANE-BINARY PAGES-FOLDER
set -euo pipefail
binary=$(realpath "${1:?vostrane binary}")
pages=$(realpath -m "${2:?folder the pages target writes}")
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
for tool in nginx haproxy; do
  command -v $tool >/dev/null || { echo "skipped: $tool is not installed (make deps installs nginx, haproxy, curl)"; exit 77; }
done
source "$here/proxy_lib.sh"
enter_netns "$0" "$@"

start_vostrane
has_pages || { echo "FAILED: $pages has no 404.html, 404.json and haproxy/404.http: the pages target did not write them"; exit 1; }

codes_of_nginx() {  # FILE: the codes of its error_page line
  sed -n 's/^ *error_page \([0-9 ]*\) .*/\1/p' "$1"
}

check_nginx_errors() {  # WHAT CONF
  local code
  for code in $(codes_of_nginx "$2"); do check_error_page "$1: the application's $code" /status/$code $code; done
}

nginx_default=$src/deploy/nginx/default-backend.conf
nginx_errors=$src/deploy/nginx/error-pages.conf
codes=$(codes_of_nginx "$nginx_errors")
[ -n "$codes" ] || { echo "FAILED: no error_page codes in $nginx_errors"; exit 1; }
localise "$nginx_default" "$work/default-backend.conf"
localise "$nginx_errors" "$work/error-pages.conf"

echo "nginx $(nginx -v 2>&1 | sed 's/.*\///'): $(basename "$nginx_default") and $(basename "$nginx_errors"), codes $codes"
start_app
run_nginx "$work/default-backend.conf" "$work/error-pages.conf"
check_default_backend nginx
check_nginx_errors nginx "$work/error-pages.conf"
# A status the example does not name, and a plain page, are the application's own.
got=$(get "$base/status/403" shop.example.org)
[ "${got%% *}" = 403 ] && grep -q "the application's own answer 403" "$work/body" || fail "nginx: the application's 403 did not come through as it was"
got=$(get "$base/" shop.example.org)
[ "${got%% *}" = 200 ] && grep -q "the application's own answer 200" "$work/body" || fail "nginx: the application's own page did not come through"
check_error_page "nginx with a broken answer" /broken 502
stop_app
check_error_page "nginx with the application stopped" / 502
# vostrane stopped as well: the backup answers with the pages as files, keeping the status;
# each file is what vostrane answers a proxy's X-Code for it.
start_app
for code in $codes; do
  curl -s -H "X-Code: $code" -H "X-Original-URI: /status/$code" http://127.0.0.1:6660/ | cmp -s - "$pages/$code.html" ||
    fail "$pages/$code.html is not what vostrane answers for X-Code: $code"
done
stop_vostrane
for code in $codes; do
  got=$(get "$base/status/$code" shop.example.org)
  same_as_file "nginx with vostrane stopped: the application's $code" "$got" $code "$pages/$code.html"
  case ${got#* } in "text/html; charset=utf-8") ;; *) fail "nginx with vostrane stopped: $code is ${got#* }" ;; esac
done
stop_app
got=$(get "$base/" shop.example.org)
same_as_file "nginx with the application and vostrane stopped" "$got" 502 "$pages/502.html"
stop_nginx
start_vostrane
[ $status = 0 ] && echo "  each code: its status, vostrane's page, its JSON form, the stylesheet on the client's host; the default page names the host; vostrane down: the files"

# The form the manual page used to show: the checks above must catch it.
sed 's/^\( *error_page [0-9 ]*\) @vostrane;/\1 = @vostrane;/' "$work/error-pages.conf" >"$work/broken-error-pages.conf"
grep -q '= @vostrane;' "$work/broken-error-pages.conf" || { echo "FAILED: could not make the broken control"; exit 1; }
start_app
run_nginx "$work/broken-error-pages.conf"
saved=$status
check_nginx_errors "nginx control" "$work/broken-error-pages.conf" >"$work/control.out"
if [ $status = 0 ]; then
  echo "FAILED: with \"= @vostrane\" the checks still pass: they cannot tell a broken example"; saved=1
else
  echo "  control: with \"= @vostrane\" the checks fail ($(grep -c FAILED "$work/control.out") findings, e.g. $(head -n 1 "$work/control.out" | cut -c9-90))"
fi
status=$saved
stop_nginx
stop_app

# haproxy: Debian's own global settings left out (they chroot, drop to a user and open a
# socket under /run), its defaults section taken as Debian ships it, then the example.
haproxy_example=$src/deploy/haproxy/vostrane.cfg
[ -f /etc/haproxy/haproxy.cfg ] || { echo "FAILED: /etc/haproxy/haproxy.cfg, which the haproxy package ships, is missing"; exit 1; }
{
  printf 'global\n    log stderr format raw local0 err\n'
  awk '/^defaults/ { on = 1; print; next } /^[a-z]/ { on = 0 } on' /etc/haproxy/haproxy.cfg
  # Debian waits 50 s for a server's answer; the time-out below is made to come sooner.
  printf '    timeout server 1s\n'
} >"$work/haproxy-base.cfg"
grep -Eq '^[[:space:]]*errorfile[[:space:]]+50[234][[:space:]]' "$work/haproxy-base.cfg" || fail "Debian's haproxy defaults no longer set the errorfile lines the example must win over"
# The codes haproxy answers in the application's place, each with its HTML and JSON line.
returned=$(sed -n 's/^ *http-response return status \([0-9]*\) errorfiles vostrane if { status \1 }$/\1/p' "$haproxy_example" | tr '\n' ' ')
[ -n "$returned" ] || { echo "FAILED: no http-response return lines in $haproxy_example"; exit 1; }
for code in $returned; do
  grep -q "^ *http-response return status $code content-type application/json file /usr/share/vostrane/pages/$code.json if { status $code } json$" "$haproxy_example" ||
    fail "haproxy: no JSON return line for $code"
done
echo "haproxy $(haproxy -v | sed -n 's/^HAProxy version \([^ ]*\).*/\1/p'): $(basename "$haproxy_example"), its pages for $returned"
localise "$haproxy_example" "$work/haproxy.cfg"
haproxy -c -q -f "$work/haproxy-base.cfg" -f "$work/haproxy.cfg" || { echo "FAILED: haproxy refuses the example"; exit 1; }

start_app
haproxy -db -f "$work/haproxy-base.cfg" -f "$work/haproxy.cfg" 2>"$work/haproxy.log" & haproxy_pid=$!; pids+=($haproxy_pid)
wait_for "$base/" haproxy
check_default_backend haproxy

# haproxy's answer in place of an error: the file the example names, which is vostrane's page,
# with the status and the address the client asked for.
body_of() { sed '1,/^\r$/d' "$1"; }
check_haproxy_error() {  # WHAT PATH CODE
  local what=$1 path=$2 code=$3 accept got
  for accept in "${accepts[@]}"; do
    got=$(get "$base$path" shop.example.org -H "Accept: $accept")
    if [ "$accept" = application/json ]; then
      same_as_file "$what ($accept)" "$got" $code "$pages/$code.json"
      is_json "$what"
    else
      body_of "$pages/haproxy/$code.http" >"$work/want"
      same_as_file "$what ($accept)" "$got" $code "$work/want"
      styled "$what" shop.example.org "$path"
    fi
    # The file is what vostrane answers a proxy's X-Code for that status.
    same_as_direct "$what ($accept), against vostrane" "$got" / -H "X-Code: $code" -H "X-Original-URI: $path" -H "X-Format: $accept"
  done
}
for code in $returned; do check_haproxy_error "haproxy: the application's $code" /status/$code $code; done
got=$(get "$base/status/403" shop.example.org)
[ "${got%% *}" = 403 ] && grep -q "the application's own answer 403" "$work/body" || fail "haproxy: the application's 403 did not come through as it was"
got=$(get "$base/" shop.example.org)
[ "${got%% *}" = 200 ] && grep -q "the application's own answer 200" "$work/body" || fail "haproxy: the application's own page did not come through"
# haproxy's own errors, from the same files: a broken answer, an answer past the time-out,
# then no server to take the request (503 after its retries).
got=$(get "$base/broken" shop.example.org)
body_of "$pages/haproxy/502.http" >"$work/want"
same_as_file "haproxy with a broken answer" "$got" 502 "$work/want"
got=$(get "$base/slow" shop.example.org)
body_of "$pages/haproxy/504.http" >"$work/want"
same_as_file "haproxy with an answer too late" "$got" 504 "$work/want"
stop_app
got=$(get "$base/" shop.example.org)
body_of "$pages/haproxy/503.http" >"$work/want"
same_as_file "haproxy with the application stopped" "$got" 503 "$work/want"
stop_vostrane
got=$(get "$base/" nowhere.example.net)
same_as_file "haproxy with vostrane stopped, an unknown host" "$got" 503 "$work/want"
kill "$haproxy_pid"; wait "$haproxy_pid" 2>/dev/null || true

[ $status = 0 ] && echo "  each code: its status and address kept, vostrane's page as a file, its JSON form; haproxy's own errors the same; the default page names the host"
exit $status
