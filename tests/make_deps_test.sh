#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Makefile's install step, with apt-get, dpkg-query and id replaced by stand-ins that log
# what they are asked: `make deps-run` asks for the run set alone, without recommendations,
# `make deps` for the rest too; each asks only for what is missing, says nothing and calls
# no apt-get when nothing is; while apt-get installs, a policy-rc.d refuses every start (101),
# and it is gone afterwards, also when the install fails; one that was there already is left
# as it was; a user who is not root is told the apt-get line.
#   make_deps_test.sh SOURCE-DIR
set -euo pipefail
src=${1:?source dir}
command -v make >/dev/null || { echo "skipped: make is not installed"; exit 77; }
# Run from `make test`, the outer make's flags and job server would reach the inner one.
unset MAKEFLAGS MFLAGS MAKELEVEL
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
# Installed unless named in MISSING.
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
package=$(eval echo "\${$#}")
case " $MISSING " in *" $package "*) exit 1 ;; esac
printf 'install ok installed'
STUB
# Logs each call; an install also logs what the policy says of a start, then exits APT_STATUS.
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/sh
echo "apt-get $*" >>"$LOG"
case " $* " in
  *" install "*)
    if [ -x "$POLICY" ]; then "$POLICY" nginx start; echo "policy: $?" >>"$LOG"; else echo "policy: none" >>"$LOG"; fi
    exit "${APT_STATUS:-0}" ;;
esac
STUB
printf '#!/bin/sh\necho "${FAKE_UID:-0}"\n' >"$work/bin/id"
chmod 755 "$work"/bin/*

status=0
fail() { echo "FAILED: $*"; status=1; }
# name | target | missing | apt-get's status | uid | policy there before | expected exit | expected log (| as line break)
cases=(
  "nothing missing|deps|||0||0|"
  "run set, one missing|deps-run|ninja-build||0||0|apt-get update -qq|apt-get install -y -qq --no-install-recommends ninja-build|policy: 101"
  "test set, two missing|deps|g++ nginx||0||0|apt-get update -qq|apt-get install -y -qq g++ nginx|policy: 101"
  "a test package is not the run set's|deps-run|nginx||0||0|"
  "the install fails|deps|haproxy|100|0||2|apt-get update -qq|apt-get install -y -qq haproxy|policy: 101"
  "a policy already there|deps|nginx||0|yes|0|apt-get update -qq|apt-get install -y -qq nginx|policy: 0"
  "not root|deps-run|cmake||1000||2|"
)
for case in "${cases[@]}"; do
  IFS='|' read -r name target missing apt_status uid before expected_status expected <<<"$case"
  log=$work/log policy=$work/policy-rc.d
  rm -f "$log" "$policy"
  : >"$log"
  if [ -n "$before" ]; then printf '#!/bin/sh\nexit 0\n' >"$policy"; chmod 755 "$policy"; fi
  code=0
  out=$(cd "$src" && PATH="$work/bin:$PATH" MISSING="$missing" APT_STATUS="${apt_status:-0}" FAKE_UID="$uid" LOG="$log" \
          POLICY="$policy" make --no-print-directory -s "$target" POLICY_RC_D="$policy" 2>&1) || code=$?
  calls=$(paste -sd '|' "$log")
  [ "$code" = "$expected_status" ] || fail "$name: make $target exits $code, not $expected_status: $out"
  [ "$calls" = "$expected" ] || fail "$name: apt-get was asked \"$calls\", not \"$expected\""
  if [ -n "$before" ]; then
    [ "$(tail -n 1 "$policy" 2>/dev/null)" = "exit 0" ] || fail "$name: the policy that was there is changed or gone"
  elif [ -e "$policy" ]; then
    fail "$name: make $target leaves $(basename "$policy") behind"
  fi
  case $name in
    "nothing missing") [ -z "$out" ] || fail "$name: make $target says \"$out\"" ;;
    "not root") grep -qF "Run: sudo apt-get install -y --no-install-recommends cmake" <<<"$out" ||
                  fail "$name: make $target does not say the apt-get line: $out" ;;
  esac
  [ $status = 0 ] && echo "ok: $name (make $target)"
done
exit $status
