#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian package under a real systemd, booted in a bookworm container: installed, it
# listens through vostrane.socket; clients looping through `systemctl restart vostrane`, and
# through an upgrade to a newer package, with one slow upload in flight, are refused nothing
# and all answered; `systemctl start` fails while port 6660 is taken, and the socket unit's
# journal says why at priority err, as the server's own does when it binds the port itself;
# the switch to vostrane-tools and back; removal frees the port.
#   PACKAGE-BUILD-FOLDER            the test
#   --prepare PACKAGE-BUILD-FOLDER  only make the root image (it needs the apt mirror, so run
#                                   it outside any private network namespace)
#   --measure DEB                   only the restart loop against DEB, for a before/after
# The root image is made once with mmdebstrap from this machine's apt sources and kept as a
# podman image whose tag is a hash of what went into it; the container is named after this
# branch of the work and the test's PID, and removed at the end.
set -euo pipefail
mode=test
case ${1:-} in --prepare|--measure) mode=${1#--}; shift ;; esac
target=${1:?package build folder, or --measure DEB}

skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "a systemd container needs root"
command -v podman >/dev/null || skip "podman is not installed (apt-get install podman runc)"
command -v runc >/dev/null || skip "runc is not installed (apt-get install runc)"

if [ $mode = measure ]; then
  deb=$target
else
  shopt -s nullglob
  debs=("$target"/deb/vostrane_*_amd64.deb)
  [ ${#debs[@]} = 1 ] || { echo "expected one amd64 package in $target/deb: build it with cmake --workflow --preset package"; exit 1; }
  deb=${debs[0]}
fi
[ "$(dpkg --print-architecture)" = amd64 ] || skip "the container runs the amd64 package"

# The root: what systemd needs to boot, curl for the clients, and the package's dependencies,
# so that it installs with no network. Its tag changes with any of them or the apt sources.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*//; s/|.*//; s/ //g' | grep . | sort | paste -sd, -)
include="systemd,systemd-sysv,dbus,curl,$depends"
sources=$(cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null || true)
key=$(printf '%s\n' bookworm "$include" "$sources" "$(mmdebstrap --version 2>/dev/null || true)" | sha256sum | cut -c1-16)
image=localhost/vostrane-systemd-bookworm:$key
if ! podman image exists "$image"; then
  command -v mmdebstrap >/dev/null || skip "mmdebstrap is not installed (apt-get install mmdebstrap), and there is no $image"
  sources_file=$(ls /etc/apt/sources.list.d/*.sources 2>/dev/null | head -1 || true)
  [ -n "$sources_file" ] || sources_file=/etc/apt/sources.list
  tarball=$(mktemp --suffix=.tar)
  echo "making the root image $image with mmdebstrap (about 30 s)"
  if ! mmdebstrap --quiet --variant=apt --include="$include" bookworm "$tarball" "$sources_file" >/dev/null 2>&1; then
    rm -f "$tarball"
    skip "mmdebstrap could not make a bookworm root (no apt mirror here? make it outside any private network namespace: $0 --prepare $target)"
  fi
  podman import --quiet "$tarball" "$image" >/dev/null || { rm -f "$tarball"; skip "podman cannot import the root"; }
  rm -f "$tarball"
fi
echo "root image: $image"
[ $mode != prepare ] || exit 0

branch=$(git -C "$(dirname "$0")" rev-parse --abbrev-ref HEAD 2>/dev/null | tr -c 'a-zA-Z0-9_.\n-' - || echo work)
container=vostrane-systemd-$branch-$$
cleanup() { podman rm -f "$container" >/dev/null 2>&1 || true; }
trap cleanup EXIT
# Running a container here takes runc and explicit limits (shared/MACHINE-NOTES.md).
podman --runtime runc run -d --name "$container" --systemd=always --network none \
  --ulimit nofile=20000:20000 --ulimit nproc=32768:32768 "$image" /sbin/init >/dev/null ||
  skip "no systemd container can be started here"
inside() { podman exec -i "$container" "$@"; }
booted=""
for _ in $(seq 120); do
  state=$(inside systemctl is-system-running 2>/dev/null || true)
  case $state in running|degraded) booted=1; break ;; esac
  sleep 0.5
done
[ -n "$booted" ] || skip "systemd did not boot in the container (state: ${state:-none})"
echo "container $container: systemd $(inside systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p') booted"

status=0
fail() { echo "FAILED: $*"; status=1; }
must() { echo "FAILED: $*"; exit 1; }

# Clients for the loops: each asks for / over and over until told to stop, one line per
# request, "000" for one refused or unanswered; the upload sends its 24-byte body one byte
# every quarter second and keeps the first bytes of its answer.
# The clients' scripts and their output live in the container's home, read from the container.
home=$(inside sh -c 'echo "$HOME"')
[ -n "$home" ] || must "the container names no home"
inside sh -c "cat > $home/loop.sh" <<'EOF'
#!/bin/bash
out=$1 stop=$2 max=$3
: >"$out"
for ((i = 0; i < max; i++)); do
  [ -e "$stop" ] && break
  curl -s -o /dev/null -w '%{http_code} %{time_total} curl-status:%{exitcode}\n' --max-time 30 -H 'Host: loop' http://127.0.0.1:6660/ >>"$out" || true
done
EOF
inside sh -c "cat > $home/upload.sh" <<'EOF'
#!/bin/bash
trap '' PIPE
out=$1
: >"$out"
exec 3<>/dev/tcp/127.0.0.1/6660 || { echo refused >"$out"; exit 0; }
timeout 40 head -c 12 <&3 >"$out" &
printf 'POST /upload HTTP/1.1\r\nHost: upload\r\nContent-Length: 24\r\nConnection: close\r\n\r\n' >&3
for i in $(seq 24); do printf x >&3 2>/dev/null || break; sleep 0.25; done
wait
EOF
inside chmod +x "$home/loop.sh" "$home/upload.sh"

main_pid() { inside systemctl show -P MainPID vostrane.service; }

# Four loops and the upload while ACTION runs; the figures go to the report.
loop_through() {  # WHAT ACTION...
  local what=$1; shift
  inside sh -c "rm -f $home/stop $home/loop.*.out $home/upload.out"
  for n in 1 2 3 4; do inside sh -c "nohup $home/loop.sh $home/loop.$n.out $home/stop 20000 >/dev/null 2>&1 &"; done
  inside sh -c "nohup $home/upload.sh $home/upload.out >/dev/null 2>&1 &"
  sleep 1
  local before after started ended
  before=$(main_pid)
  started=$(date +%s%N)
  "$@" >/dev/null || fail "$what: $* failed"
  ended=$(date +%s%N)
  after=$(main_pid)
  # The loops go on past the upload's answer, so that they also meet the new process.
  for _ in $(seq 40); do [ -n "$(inside cat "$home/upload.out")" ] && break; sleep 0.5; done
  sleep 1
  inside touch "$home/stop"
  sleep 1.5
  local lines sent refused slowest upload
  lines=$(inside sh -c "cat $home/loop.*.out")
  sent=$(grep -c . <<<"$lines" || true)
  refused=$(grep -vc '^200 ' <<<"$lines" || true)
  slowest=$(awk '{ if ($2 > m) m = $2 } END { printf "%d", m * 1000 }' <<<"$lines")
  upload=$(inside cat "$home/upload.out" | head -c 12)
  echo "$what: $* took $(( (ended - started) / 1000000 )) ms; main PID $before, then $after"
  echo "$what: requests sent $sent, refused or unanswered $refused, slowest answer $slowest ms; the slow upload's answer: \"$upload\""
  [ $mode = measure ] && return 0
  [ "$before" != "$after" ] && [ "$after" != 0 ] || fail "$what: the server was not replaced (main PID $before, then $after)"
  [ "$sent" -ge 20 ] || fail "$what: only $sent requests were made"
  [ "$refused" = 0 ] || fail "$what: $refused requests were refused or not answered: $(grep -v '^200 ' <<<"$lines" | sort | uniq -c | head -5 | tr '\n' ';')"
  [[ $upload == "HTTP/1.1 "* ]] || fail "$what: the upload in flight got no answer (\"$upload\")"
}

podman cp "$deb" "$container:$home/$(basename "$deb")"
inside dpkg -i "$home/$(basename "$deb")" >/dev/null || must "dpkg -i $(basename "$deb") failed"
echo "installed $(basename "$deb")"
if [ $mode = measure ]; then
  for _ in $(seq 50); do inside curl -s -o /dev/null --max-time 1 http://127.0.0.1:6660/ && break; sleep 0.1; done
  loop_through "restart" inside systemctl restart vostrane
  exit 0
fi

for unit in vostrane.socket vostrane.service; do
  [ "$(inside systemctl is-enabled "$unit" || true)" = enabled ] || fail "$unit is not enabled after installation"
  [ "$(inside systemctl is-active "$unit" || true)" = active ] || fail "$unit is not running after installation"
done
for unit in vostrane-tools.socket vostrane-tools.service; do
  [ "$(inside systemctl is-enabled "$unit" || true)" = disabled ] || fail "$unit is enabled after installation"
done
[ "$(inside curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:6660/)" = 200 ] || fail "nothing serves :6660 after installation"
# The root has no man-db to look up the Documentation= pages: the package test does that.
out=$(inside systemd-analyze verify --man=no vostrane.socket vostrane.service vostrane-tools.socket vostrane-tools.service 2>&1) ||
  fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify says: $out"
[ $status = 0 ] && echo "after installation: vostrane.socket and vostrane.service enabled and running, the tools units not; verify clean"

loop_through "restart" inside systemctl restart vostrane

# The upgrade: the same package under a higher version, as dpkg -i of a newer build runs it
# (the old prerm, the new postinst with the old version, which restarts the service).
version=$(dpkg-deb -f "$deb" Version)
work=$(mktemp -d)
dpkg-deb -R "$deb" "$work/tree"
sed -i "s/^Version: .*/Version: $version+1/" "$work/tree/DEBIAN/control"
dpkg-deb --root-owner-group -Zxz -b "$work/tree" "$work/vostrane_${version}+1_amd64.deb" >/dev/null
podman cp "$work/vostrane_${version}+1_amd64.deb" "$container:$home/newer.deb"
rm -rf "$work"
loop_through "upgrade to $version+1" inside dpkg -i "$home/newer.deb"
[ "$(inside dpkg-query -W -f='${Version}' vostrane)" = "$version+1" ] || fail "the upgrade did not install $version+1"

# A start while another process holds port 6660 fails at once, and the socket unit's journal
# says why at priority err; once the port is free, a start serves at once.
inside systemctl stop vostrane.service vostrane.socket
inside systemd-run --quiet --unit=port-holder /usr/bin/systemd-socket-activate -l 6660 /bin/sleep infinity
# Its first connection (one that waits unanswered, curl's status 28) starts the sleep.
for _ in $(seq 50); do
  code=0
  inside curl -s -o /dev/null --max-time 1 http://127.0.0.1:6660/ || code=$?
  [ $code = 28 ] && break
  sleep 0.1
done
started=$(date +%s%N)
code=0
inside timeout 60 systemctl start vostrane >/dev/null 2>&1 || code=$?
took=$(( ($(date +%s%N) - started) / 1000000 ))
echo "systemctl start vostrane with :6660 taken: exit status $code after $took ms"
[ $code != 0 ] && [ $code != 124 ] || fail "systemctl start vostrane did not fail while the port is taken (status $code)"
[ "$(inside systemctl is-active vostrane.service || true)" != active ] || fail "vostrane.service runs without its port"
journal=$(inside journalctl -q --no-pager -p err -u vostrane.socket -u vostrane.service)
echo "journalctl -p err -u vostrane.socket -u vostrane.service:"
sed 's/^/  /' <<<"$journal"
grep -q 'Address already in use' <<<"$journal" || fail "the journal has no bind failure at priority err"
# The server binding the port itself, as a plain service would run it: its own line says why
# it cannot, at priority err on the journal, and its start-up line is not among those.
code=0
inside systemd-run --quiet --wait --unit=vostrane-unbound /usr/bin/vostrane || code=$?
journal=$(inside journalctl -q --no-pager -o cat -p err -u vostrane-unbound)
echo "the server binding :6660 itself, taken: exit status $code; journalctl -p err -u vostrane-unbound:"
sed 's/^/  /' <<<"$journal"
[ $code != 0 ] || fail "the server started while the port is taken"
grep -q 'listen tcp :6660: bind: Address already in use' <<<"$journal" || fail "the server's bind failure is not in the journal at priority err"
if grep -q 'Starting Server' <<<"$journal"; then fail "the start-up line is at priority err too"; fi
inside journalctl -q --no-pager -o cat -p info -u vostrane-unbound | grep -q 'Starting Server at :6660' ||
  fail "the start-up line is not in the journal"
inside systemctl stop port-holder
inside systemctl reset-failed vostrane.socket vostrane.service >/dev/null 2>&1 || true
inside systemctl start vostrane || fail "systemctl start vostrane failed with the port free"
[ "$(inside curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:6660/)" = 200 ] ||
  fail "the first request after systemctl start returned was not answered"

# One program for the other and back, as vostrane-tools(8) says.
page() { inside curl -s --max-time 5 -H 'Host: which' http://127.0.0.1:6660/; }
default=$(page)
inside systemctl start vostrane-tools || fail "systemctl start vostrane-tools failed"
[ "$(inside systemctl is-active vostrane.service vostrane.socket | sort -u)" = inactive ] || fail "vostrane's units still run beside vostrane-tools"
tools=$(page)
[ -n "$tools" ] && [ "$tools" != "$default" ] || fail "vostrane-tools does not serve its own page"
inside systemctl start vostrane || fail "systemctl start vostrane after vostrane-tools failed"
[ "$(page)" = "$default" ] || fail "vostrane does not serve again after vostrane-tools"
[ $status = 0 ] && echo "switched to vostrane-tools and back"

inside dpkg -r vostrane >/dev/null || fail "dpkg -r failed"
for unit in vostrane.socket vostrane.service; do
  [ "$(inside systemctl is-active "$unit" || true)" != active ] || fail "$unit still runs after removal"
done
code=0
inside curl -s -o /dev/null --max-time 5 http://127.0.0.1:6660/ || code=$?
[ $code = 7 ] || fail "port 6660 still accepts after removal (curl status $code)"
inside dpkg --purge vostrane >/dev/null || fail "dpkg --purge failed"
[ -z "$(inside sh -c 'ls /etc/systemd/system/*.wants/ | grep vostrane' || true)" ] || fail "enablement links outlive the purge"
[ $status = 0 ] && echo "removed: the units stopped, the port closed; purged: nothing enabled is left"
exit $status
