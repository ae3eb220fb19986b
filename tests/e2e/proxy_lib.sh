# SPDX-License-Identifier: Apache-2.0
# Sourced by the proxy recipe tests: vostrane on 6660 and a small application on 8080 in a
# private network namespace, the proxy's own listeners moved to $port on loopback, requests
# through the proxy compared with what vostrane answers directly for the same request.
# The sourcing script sets binary (the built vostrane) and pages (the folder the pages target
# wrote, for the recipes that read the pages as files) first, and runs as root inside `unshare -n` (see enter_netns).

port=18080
base=http://127.0.0.1:$port

enter_netns() {  # "$0" "$@": runs the script again in a network namespace of its own
  if [ "${VOSTRANE_PROXY_NETNS:-}" != 1 ]; then
    for tool in curl unshare ip; do
      command -v $tool >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
    done
    [ -x /usr/bin/python3 ] || { echo "skipped: /usr/bin/python3 is not installed"; exit 77; }
    [ "$(id -u)" = 0 ] || { echo "skipped: a network namespace of its own needs root"; exit 77; }
    VOSTRANE_PROXY_NETNS=1 exec unshare -n "$@"
  fi
  ip link set lo up
}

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
# else 200; /broken answers with a header that is not a field, which the proxy must turn into
# its own 502; /slow answers 200 after 3 s, past a proxy's time-out of 1 s. Its bodies must never reach a client when a recipe replaces them.
cat >"$work/app.py" <<'EOF'
import http.server, re, time
class App(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/slow":
            time.sleep(3)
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

start_vostrane() {
  (cd "$work" && exec "$binary") 2>>"$work/vostrane.log" & vostrane_pid=$!; pids+=($vostrane_pid)
  wait_for http://127.0.0.1:6660/ vostrane
}
stop_vostrane() { kill "$vostrane_pid"; wait "$vostrane_pid" 2>/dev/null || true; }

has_pages() { [ -f "$pages/404.html" ] && [ -f "$pages/404.json" ] && [ -f "$pages/haproxy/404.http" ]; }

# A copy of a recipe file that listens on $port of loopback in place of port 80 and reads the
# pages from $pages in place of the package's folder; everything else as it is.
localise() {  # FILE COPY
  sed -e "s#/usr/share/vostrane/pages#$pages#g" \
      -e "s/^\( *listen\) 80\( default_server\)\{0,1\};/\1 127.0.0.1:$port\2;/" \
      -e '/^ *listen \[::\]:80/d' \
      -e "s/^\( *bind\) :80\$/\1 127.0.0.1:$port/" -e '/^ *bind :::80 v6only$/d' \
      -e "s#^http://\([a-z.]*\) {#http://\1:$port {#" "$1" >"$2"
  cmp -s "$1" "$2" && { echo "FAILED: $1 has nothing to move to port $port"; exit 1; }
  return 0
}

get() {  # URL HOST [CURL-ARGS...]: prints "STATUS CONTENT-TYPE", the body into $work/body
  local url=$1 host=$2; shift 2
  rm -f "$work/body"
  curl -s -o "$work/body" -w '%{http_code} %{content_type}' --max-time 10 -H "Host: $host" "$@" "$url" || true
}

# The answer in $work/body with status and type GOT is, byte for byte, what vostrane answers
# directly to the request the proxy should have sent it: PATH with the given headers.
same_as_direct() {  # WHAT GOT PATH [CURL-ARGS...]
  local what=$1 got=$2 path=$3 direct; shift 3
  direct=$(curl -s -o "$work/direct" -w '%{http_code} %{content_type}' --max-time 10 "$@" "http://127.0.0.1:6660$path" || true)
  if [ "$got" != "$direct" ]; then
    fail "$what: \"$got\" through the proxy, \"$direct\" from vostrane for $path"
  elif ! cmp -s "$work/body" "$work/direct"; then
    fail "$what: the body is not vostrane's for $path: $(head -c 160 "$work/body" | tr '\n' ' ')"
  elif grep -q "the application's own answer" "$work/body"; then
    fail "$what: the application's body came through"
  fi
}

# The page in $work/body carries its stylesheet and links none, so it is styled wherever it is
# answered; or, for a page that links /static/error.css, that address on the client's host
# answers with vostrane's stylesheet through the proxy.
styled() {  # WHAT HOST [PAGE-PATH]: PAGE-PATH, / unless given, resolves a relative address
  local what=$1 host=$2 page=${3:-/} href css_path got
  href=$(sed -n 's/.*<link rel="stylesheet" href="\([^"]*\)".*/\1/p' "$work/body")
  if [ -z "$href" ]; then
    grep -q '<style' "$work/body" || fail "$what: the page neither links nor holds a stylesheet"
    return
  fi
  # Resolved as a browser resolves it against the page's address.
  case $href in
    /*) css_path=$href ;;
    *) css_path="${page%/*}/$href" ;;
  esac
  got=$(curl -s -o "$work/css" -w '%{http_code} %{content_type}' -H "Host: $host" "$base$css_path")
  if [ "$got" != "200 text/css; charset=utf-8" ]; then
    fail "$what: the stylesheet $css_path through the proxy answers $got"
  elif ! curl -s http://127.0.0.1:6660/static/error.css | cmp -s - "$work/css"; then
    fail "$what: the stylesheet $css_path through the proxy is not vostrane's"
  fi
}

is_json() {  # WHAT: $work/body parses as JSON
  /usr/bin/python3 -c 'import json, sys; json.load(open(sys.argv[1], encoding="utf-8"))' "$work/body" 2>/dev/null ||
    fail "$1: the body is not JSON: $(head -c 120 "$work/body" | tr '\n' ' ')"
}

same_as_file() {  # WHAT GOT WANT-STATUS FILE: the answer is FILE, byte for byte, with that status
  local what=$1 got=$2 want=$3 file=$4
  [ "${got%% *}" = "$want" ] || fail "$what: status ${got%% *}, not $want"
  cmp -s "$work/body" "$file" || fail "$what: the body is not $(basename "$file"): $(head -c 120 "$work/body" | tr '\n' ' ')"
}

# The Accept values a client sends: a browser's and an API client's.
accepts=("text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8" application/json)
json_or_styled() {  # WHAT ACCEPT GOT HOST PAGE-PATH
  if [ "$2" = application/json ]; then
    case ${3#* } in application/json*) is_json "$1" ;; *) fail "$1: asked for JSON, got ${3#* }" ;; esac
  else
    styled "$1" "$4" "$5"
  fi
}

# An error answer of the application at PATH, through the proxy, for each Accept: status CODE,
# and vostrane's page for that code as it answers it directly.
check_error_page() {  # WHAT PATH CODE
  local what=$1 path=$2 code=$3 accept got
  for accept in "${accepts[@]}"; do
    got=$(get "$base$path" shop.example.org -H "Accept: $accept")
    [ "${got%% *}" = "$code" ] || { fail "$what ($accept): status ${got%% *}, not $code"; continue; }
    same_as_direct "$what ($accept)" "$got" /error/$code -H "Host: shop.example.org" -H "X-Format: $accept"
    json_or_styled "$what" "$accept" "$got" shop.example.org "$path"
  done
}

# The default backend, for a proxy that sends the Accept on as X-Format: the page for the host.
check_default_backend() {  # WHAT
  local what=$1 host=nowhere.example.net page accept got
  for page in / /some/path; do
    for accept in "${accepts[@]}"; do
      got=$(get "$base$page" $host -H "Accept: $accept")
      same_as_direct "$what default backend $page ($accept)" "$got" "$page" -H "Host: $host" -H "X-Format: $accept"
      grep -q "$host" "$work/body" || fail "$what default backend $page: the page does not name $host"
      if grep -q "127.0.0.1" "$work/body"; then fail "$what default backend $page: the page names the upstream's address"; fi
      # A relative stylesheet address resolves to the stylesheet only from the top of the site.
      if [ "$page" = / ]; then json_or_styled "$what default backend $page" "$accept" "$got" $host /; fi
    done
  done
}

run_nginx() {  # CONF...: Debian's nginx with the given files included in its http block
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
  wait_for "$base/" nginx
}
stop_nginx() { kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; }
