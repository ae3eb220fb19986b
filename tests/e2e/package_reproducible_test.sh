#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# One commit builds the same bytes wherever it is built. Each package preset's .deb, as
# `make test` built it from the checkout, is built again from `git archive HEAD` unpacked in
# another folder (no history, no path of the first build), under the other umask (002 where
# the first ran under 022, 022 otherwise), with no SOURCE_DATE_EPOCH set, as a developer would
# build; the two must be the same bytes, and every time stamp inside the commit's. With
# images=AMD64-BUILD,ARM64-BUILD (the release and arm64 build folders) and podman, the four
# images packaging/image.sh makes from those are made again from the archive's own static
# builds, and must have the same IDs.
#   SOURCE-DIR PRESET=BUILD-FOLDER... [images=AMD64-BUILD,ARM64-BUILD]
# With changes not yet committed the first build is not of HEAD: the archive is then made of
# the working tree's tracked files, with packaging/commit filled in as `git archive` would.
set -euo pipefail
src=${1:?source dir}; shift
[ $# -gt 0 ] || { echo "no presets given"; exit 1; }
for tool in cmake cpack dpkg-deb git; do
  command -v $tool >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
commit=$(git -C "$src" log -1 --format='%H %ct' 2>/dev/null) || { echo "skipped: $src has no git history to take times from"; exit 77; }
epoch=${commit#* }
unset SOURCE_DATE_EPOCH
work=$(mktemp -d)
repository=localhost/vostrane-reproducible-$$
images_built=""
cleanup() {
  if [ -n "$images_built" ]; then
    for kind in checkout archive; do
      for program in vostrane vostrane-tools; do
        podman manifest rm "$repository-$kind/$program:$version" "$repository-$kind/$program:latest" >/dev/null 2>&1 || true
        for arch in amd64 arm64; do podman rmi "$repository-$kind/$program:$version-$arch" >/dev/null 2>&1 || true; done
      done
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
status=0

if [ "$(umask)" = 0022 ]; then other=002; else other=022; fi
tree=$work/tree
mkdir -p "$tree"
if [ -z "$(git -C "$src" status --porcelain --untracked-files=no)" ]; then
  git -C "$src" archive HEAD | tar -C "$tree" -x
  how="git archive HEAD"
else
  git -C "$src" ls-files -z | (cd "$src" && tar --null -T - --ignore-failed-read -c 2>/dev/null) | tar -C "$tree" -x
  echo "$commit" >"$tree/packaging/commit"
  how="the working tree's tracked files (uncommitted changes), as git archive would lay them out"
fi
[ ! -e "$tree/.git" ] || { echo "FAILED: the archive holds .git"; exit 1; }
grep -Eqx '[0-9a-f]{40} [0-9]+' "$tree/packaging/commit" ||
  { echo "FAILED: the archive's packaging/commit names no commit: $(head -c 100 "$tree/packaging/commit")"; exit 1; }
echo "second builds: from $how, in $work, under umask $other (the first: the checkout, umask $(umask))"
# Builds in the archive's tree under the other umask: PRESET FOLDER [cmake -D...] [-- TARGET...].
build_again() {
  local preset=$1 folder=$2; shift 2
  local defines=() targets=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do defines+=("$1"); shift; done
  [ $# -gt 0 ] && { shift; targets=(--target "$@"); }
  (umask $other && cd "$tree" && cmake -S . --preset "$preset" -B "$folder" "${defines[@]}" &&
     cmake --build "$folder" "${targets[@]}") >"$folder.log" 2>&1 ||
    { echo "FAILED: the second $preset build failed:"; tail -n 20 "$folder.log"; return 1; }
}

images=""
for pair in "$@"; do
  preset=${pair%%=*} build=${pair#*=}
  [ "$preset" = images ] && { images=$build; continue; }
  shopt -s nullglob
  debs=("$build"/deb/vostrane_*.deb)
  shopt -u nullglob
  [ ${#debs[@]} = 1 ] || { echo "FAILED: expected one package in $build/deb: cmake --workflow --preset $preset"; status=1; continue; }
  first=${debs[0]}
  again=$work/$preset
  build_again "$preset" "$again" || { status=1; continue; }
  (umask $other && cd "$again" && cpack -G DEB) >>"$again.log" 2>&1 ||
    { echo "FAILED: packing the second $preset build failed:"; tail -n 20 "$again.log"; status=1; continue; }
  second=$(ls "$again"/vostrane_*.deb)
  name=$(basename "$first")
  if cmp -s "$first" "$second"; then
    echo "$name: the checkout's and the archive's are the same $(stat -c %s "$first") bytes, sha256 $(sha256sum <"$first" | cut -c1-16)…"
  else
    echo "FAILED: $name differs between the checkout's build and the archive's:"
    diff <(ar tv "$first"; dpkg-deb -I "$first"; dpkg-deb -c "$first") <(ar tv "$second"; dpkg-deb -I "$second"; dpkg-deb -c "$second") | head -n 20 || true
    status=1
  fi
  # ar members and the files inside, all at the commit's time.
  # ar's listing shows minutes only; its member headers hold the seconds (bytes 16 to 28).
  stamps=$( { /usr/bin/python3 -c '
import sys
data = open(sys.argv[1], "rb").read()
at = 8
while at < len(data):
    print(int(data[at + 16:at + 28]))
    at += 60 + int(data[at + 48:at + 58]) + (int(data[at + 48:at + 58]) & 1)' "$first"
              dpkg-deb --fsys-tarfile "$first" | tar -t -v --full-time -f - | awk '{ print $4 " " $5 }' |
                while read -r when; do date -u -d "$when" +%s; done; } | sort -u)
  if [ "$stamps" = "$epoch" ]; then
    echo "$name: every time stamp is the last commit's, $(date -u -d "@$epoch" '+%F %T') UTC"
  else
    echo "FAILED: $name has time stamps other than the last commit's ($epoch): $(tr '\n' ' ' <<<"$stamps")"; status=1
  fi
  rm -rf "$again"
done

[ -n "$images" ] || exit $status
if ! command -v podman >/dev/null; then
  echo "the images are not compared: podman is not installed (apt-get install podman)"
  exit $status
fi
amd64=${images%,*} arm64=${images#*,}
version=$(sed -n 's/^project(vostrane VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
build_again release "$work/release" -DVOSTRANE_BUILD_TESTS=OFF -- vostrane vostrane-tools image_pause &&
  build_again arm64 "$work/arm64" || exit 1
images_built=yes
"$src/packaging/image.sh" "$repository-checkout" "$amd64" "$arm64" >"$work/images-checkout.log" 2>&1 &&
  (umask $other && "$tree/packaging/image.sh" "$repository-archive" "$work/release" "$work/arm64") >"$work/images-archive.log" 2>&1 ||
  { echo "FAILED: packaging/image.sh failed:"; tail -n 5 "$work"/images-*.log; exit 1; }
for program in vostrane vostrane-tools; do
  for arch in amd64 arm64; do
    ids=()
    for kind in checkout archive; do ids+=("$(podman image inspect "$repository-$kind/$program:$version-$arch" --format '{{.Id}}')"); done
    if [ "${ids[0]}" = "${ids[1]}" ]; then
      echo "$program:$version-$arch: the checkout's and the archive's image are the same, ${ids[0]:0:12}"
    else
      echo "FAILED: $program:$version-$arch: the checkout's image is ${ids[0]:0:12}, the archive's ${ids[1]:0:12}"; status=1
    fi
  done
done
exit $status
