#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The published proxy examples, deploy/nginx/*.conf and deploy/haproxy/vostrane.cfg, as they
# are, in front of the real server: Debian's nginx and haproxy on port 80 of a private network
# namespace (so the files need no other port), a small application on 127.0.0.1:8080 that
# answers any status it is asked for, and vostrane on 6660. For every error code an example
# names: the status the client gets, vostrane's page for it, the stylesheet the page links
# fetched through the proxy on the client's host, and for the default backend the Host the
# page names. Then the same with the application stopped. A copy of the nginx example with
# "error_page ... = @vostrane" must fail these checks, so they can tell.
#   VOSTRANE-BINARY
set -euo pipefail
binary=$(realpath "${1:?vostrane binary}")
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)

if [ "${VOSTRANE_PROXY_NETNS:-}" != 1 ]; then
  for tool in nginx haproxy curl unshare ip; do
    command -v $tool >/dev/null || { echo "skipped: $tool is not installed (make deps installs nginx, haproxy, curl)"; exit 77; }
  done
  [ -x /usr/bin/python3 ] || { echo "skipped: /usr/bin/python3 is not installed"; exit 77; }
  [ "$(id -u)" = 0 ] || { echo "skipped: the examples listen on port 80, which needs root and a network namespace of its own"; exit 77; }
  VOSTRANE_PROXY_NETNS=1 exec unshare -n "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
status=0
fail() { echo "FAILED: $*"; status=1; }

wait_for() {  # URL WHAT: until anything answers on URL, for up to 5 s
  for _ in $(seq 100); do curl -s -o /dev/null --max-time 1 "$1" && return 0; sleep 0.05; done
  echo "FAILED: $2 did not come up"; exit 1
}

# The application behind the proxy: /status/NNN answers NNN with a body of its own, anything
# else 200; /broken answers with a header that is not a field, which the proxy must turn into its own 502. Its
# bodies must never reach a client when the example replaces them.
cat >"$work/app.py" <<'EOF'
import http.server, re
class App(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/broken":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nnot a header field\r\n\r\n")
            return
        m = re.fullmatch(r"/status/(\d{3})", self.path)
        code = int(m.group(1)) if m else 200
        body = f"the application's own answer {code}\n".encode()
        self.send_response(code)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, address):
        pass  # a proxy that has what it needs may close before the body is written
Server(("127.0.0.1", 8080), App).serve_forever()
EOF
start_app() {
  /usr/bin/python3 "$work/app.py" 2>>"$work/app.log" & app_pid=$!; pids+=($app_pid)
  wait_for http://127.0.0.1:8080/ "the application"
}
stop_app() { kill "$app_pid"; wait "$app_pid" 2>/dev/null || true; }

(cd "$work" && exec "$binary") 2>"$work/vostrane.log" & pids+=($!)
wait_for http://127.0.0.1:6660/ vostrane

css=$work/error.css
curl -s -o "$css" http://127.0.0.1:6660/static/error.css
[ -s "$css" ] || { echo "FAILED: vostrane serves no stylesheet"; exit 1; }

get() {  # URL HOST [CURL-ARGS...]: prints "STATUS CONTENT-TYPE LOCATION", the body into $work/body
  local url=$1 host=$2; shift 2
  rm -f "$work/body"
  curl -s -o "$work/body" -w '%{http_code} %{content_type} %{redirect_url}' --max-time 10 -H "Host: $host" "$@" "$url" || true
}

# The page in $work/body is vostrane's own for PATH on HOST, and the stylesheet it links comes
# through the proxy at BASE with the client's Host, byte for byte.
check_page() {  # WHAT BASE HOST PATH PAGE-URL
  local what=$1 base=$2 host=$3 path=$4 page_url=$5
  curl -s -o "$work/direct" -H "Host: $host" "http://127.0.0.1:6660$path"
  if ! cmp -s "$work/body" "$work/direct"; then
    fail "$what: the body is not vostrane's page for $path: $(head -c 200 "$work/body" | tr '\n' ' ')"
    return
  fi
  if grep -q "the application's own answer" "$work/body"; then fail "$what: the application's body came through"; fi
  local href
  href=$(sed -n 's/.*<link rel="stylesheet" href="\([^"]*\)".*/\1/p' "$work/body")
  [ -n "$href" ] || { fail "$what: the page links no stylesheet"; return; }
  # Resolved as a browser resolves it against the page's address.
  local css_path
  case $href in
    /*) css_path=$href ;;
    *) css_path="${page_url%/*}/$href" ;;
  esac
  local got
  got=$(curl -s -o "$work/css" -w '%{http_code} %{content_type}' -H "Host: $host" "$base$css_path")
  if [ "$got" != "200 text/css; charset=utf-8" ] && [ "$got" != "200 text/css" ]; then
    fail "$what: the stylesheet $css_path through the proxy answers $got"
  elif ! cmp -s "$work/css" "$css"; then
    fail "$what: the stylesheet $css_path through the proxy is not vostrane's"
  fi
}

check_default_backend() {  # WHAT BASE
  local what=$1 base=$2 host=nowhere.example.net got
  for page in / /some/path; do
    got=$(get "$base$page" $host)
    [ "${got%% *}" = 200 ] || { fail "$what default backend $page: status ${got%% *}, not 200"; continue; }
    grep -q "No website exists at $host\." "$work/body" || fail "$what default backend $page: the page does not name $host"
    if grep -q "127.0.0.1" "$work/body"; then fail "$what default backend $page: the page names the upstream's address"; fi
    # The page links its stylesheet relative to itself, which only resolves to the stylesheet
    # from the top of the site.
    if [ "$page" = / ]; then check_page "$what default backend $page" "$base" $host "$page" "$page"; fi
  done
}

codes_of_nginx() {  # FILE: the codes of its error_page line
  sed -n 's/^ *error_page \([0-9 ]*\) .*/\1/p' "$1"
}

# Each code the application answers with, through nginx: that status, vostrane's page for it.
check_nginx_errors() {  # WHAT CONF
  local what=$1 conf=$2 code got
  for code in $(codes_of_nginx "$conf"); do
    got=$(get http://127.0.0.1/status/$code shop.example.org)
    [ "${got%% *}" = "$code" ] || { fail "$what: the application's $code became ${got%% *}"; continue; }
    check_page "$what: the application's $code" http://127.0.0.1 shop.example.org /error/$code /status/$code
  done
}

run_nginx() {  # CONF...: Debian's nginx with the given server blocks included as they are
  {
    echo "pid $work/nginx.pid;"
    echo "events {}"
    echo "http {"
    echo "  include /etc/nginx/mime.types;"
    echo "  access_log off;"
    for t in client_body proxy fastcgi uwsgi scgi; do echo "  ${t}_temp_path $work/tmp/$t;"; done
    for conf in "$@"; do echo "  include $conf;"; done
    echo "}"
  } >"$work/nginx.conf"
  mkdir -p "$work/tmp" && chmod 1777 "$work/tmp"
  nginx -t -q -p "$work" -e "$work/nginx.log" -c "$work/nginx.conf" || { cat "$work/nginx.log"; exit 1; }
  nginx -p "$work" -e "$work/nginx.log" -c "$work/nginx.conf" -g 'daemon off;' & nginx_pid=$!; pids+=($nginx_pid)
  wait_for http://127.0.0.1/ nginx
}
stop_nginx() { kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; }

nginx_default=$src/deploy/nginx/default-backend.conf
nginx_errors=$src/deploy/nginx/error-pages.conf
codes=$(codes_of_nginx "$nginx_errors")
[ -n "$codes" ] || { echo "FAILED: no error_page codes in $nginx_errors"; exit 1; }

echo "nginx $(nginx -v 2>&1 | sed 's/.*\///'): $(basename "$nginx_default") and $(basename "$nginx_errors"), codes $codes"
start_app
run_nginx "$nginx_default" "$nginx_errors"
check_default_backend nginx http://127.0.0.1
check_nginx_errors nginx "$nginx_errors"
# A status the example does not name, and a plain page, are the application's own.
got=$(get http://127.0.0.1/status/403 shop.example.org)
[ "${got%% *}" = 403 ] && grep -q "the application's own answer 403" "$work/body" || fail "nginx: the application's 403 did not come through as it was"
got=$(get http://127.0.0.1/ shop.example.org)
[ "${got%% *}" = 200 ] && grep -q "the application's own answer 200" "$work/body" || fail "nginx: the application's own page did not come through"
got=$(get http://127.0.0.1/broken shop.example.org)
[ "${got%% *}" = 502 ] || fail "nginx with a broken answer: status ${got%% *}, not 502"
check_page "nginx with a broken answer" http://127.0.0.1 shop.example.org /error/502 /broken
stop_app
got=$(get http://127.0.0.1/ shop.example.org)
[ "${got%% *}" = 502 ] || fail "nginx with the application stopped: status ${got%% *}, not 502"
check_page "nginx with the application stopped" http://127.0.0.1 shop.example.org /error/502 /
stop_nginx
[ $status = 0 ] && echo "  each code: its status, vostrane's page, the stylesheet on the client's host; the default page names the host"

# The form the manual page used to show: the checks above must catch it.
sed 's/^\( *error_page [0-9 ]*\) @vostrane;/\1 = @vostrane;/' "$nginx_errors" >"$work/broken-error-pages.conf"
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
} >"$work/haproxy-base.cfg"
grep -Eq '^[[:space:]]*errorfile[[:space:]]+50[234][[:space:]]' "$work/haproxy-base.cfg" || fail "Debian's haproxy defaults no longer set the errorfile lines the example must win over"
haproxy -c -q -f "$work/haproxy-base.cfg" -f "$haproxy_example" || { echo "FAILED: haproxy refuses the example"; exit 1; }
# The codes of the status ACL the redirect depends on.
acl=$(sed -n 's/^ *http-response redirect location \/error\/%\[status\] .* if \([a-z_]*\)$/\1/p' "$haproxy_example")
redirected=$(sed -n "s/^ *acl $acl status \([0-9 ]*\)\$/\1/p" "$haproxy_example")
own=$(sed -n 's/^ *errorloc302 \([0-9]*\) .*/\1/p' "$haproxy_example" | tr '\n' ' ')
[ -n "$redirected" ] && [ -n "$own" ] || { echo "FAILED: no redirected codes or errorloc302 lines in $haproxy_example"; exit 1; }
echo "haproxy $(haproxy -v | sed -n 's/^HAProxy version \([^ ]*\).*/\1/p'): $(basename "$haproxy_example"), redirected $redirected, its own $own"

start_app
haproxy -db -f "$work/haproxy-base.cfg" -f "$haproxy_example" 2>"$work/haproxy.log" & haproxy_pid=$!; pids+=($haproxy_pid)
wait_for http://127.0.0.1/ haproxy
check_default_backend haproxy http://127.0.0.1

check_redirect() {  # WHAT PATH CODE: a 302 to /error/CODE, which then answers CODE with its page
  local what=$1 path=$2 code=$3 got location
  got=$(get "http://127.0.0.1$path" shop.example.org)
  location=$(curl -s -o /dev/null -D - -H "Host: shop.example.org" "http://127.0.0.1$path" | tr -d '\r' | sed -n 's/^location: //Ip')
  [ "${got%% *}" = 302 ] && [ "$location" = "/error/$code" ] ||
    { fail "$what: ${got%% *} to \"$location\", not 302 to /error/$code"; return; }
  got=$(get "http://127.0.0.1$path" shop.example.org -L)
  [ "${got%% *}" = "$code" ] || { fail "$what: following the redirect gives ${got%% *}"; return; }
  check_page "$what" http://127.0.0.1 shop.example.org "/error/$code" "/error/$code"
}
for code in $redirected; do check_redirect "haproxy: the application's $code" /status/$code $code; done
got=$(get http://127.0.0.1/status/403 shop.example.org)
[ "${got%% *}" = 403 ] && grep -q "the application's own answer 403" "$work/body" || fail "haproxy: the application's 403 did not come through as it was"
got=$(get http://127.0.0.1/ shop.example.org)
[ "${got%% *}" = 200 ] && grep -q "the application's own answer 200" "$work/body" || fail "haproxy: the application's own page did not come through"
check_redirect "haproxy with a broken answer" /broken 502
stop_app
# With no server to take the request haproxy answers 503 itself, after its retries.
check_redirect "haproxy with the application stopped" / 503
kill "$haproxy_pid"; wait "$haproxy_pid" 2>/dev/null || true

[ $status = 0 ] && echo "  each code: a 302 to /error/CODE, then its status, vostrane's page and the stylesheet; the default page names the host"
exit $status
