#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the vostrane and vostrane-tools images for amd64 and arm64 from the host-built static
# executables and the preStop pause beside them:
#   image.sh REPOSITORY AMD64-BUILD ARM64-BUILD
# (the build folders of the release and arm64 presets). For each program it tags the images
# REPOSITORY/PROGRAM:VERSION-amd64 and -arm64, joins them in the manifest list
# REPOSITORY/PROGRAM:VERSION, also tagged :latest, and checks the list with
# `podman manifest inspect`. VERSION is the project's, the labels name the commit, and every
# time in the images is the commit's (packaging/commit.sh). Nothing runs inside the images
# while they are built (the Containerfile has no RUN step), so the arm64 ones build here
# without emulation. A build replaces the images and lists of an earlier one of the same names.
set -euo pipefail
repository=${1:?repository, e.g. localhost} amd64=${2:?amd64 build folder} arm64=${3:?arm64 build folder}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
command -v podman >/dev/null || { echo "skipped: podman is not installed (apt-get install podman)"; exit 77; }
command -v readelf >/dev/null || { echo "skipped: readelf is not installed (apt-get install binutils)"; exit 77; }

version=$(sed -n 's/^project(vostrane VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || { echo "no project version in $src/CMakeLists.txt"; exit 1; }
# The commit and its time, from a checkout or from `git archive` alike.
read -r revision epoch < <("$src/packaging/commit.sh" "$src")
[ -n "$epoch" ] || { echo "packaging/commit.sh names no commit time"; exit 1; }
epoch=${SOURCE_DATE_EPOCH:-$epoch}
created=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)

declare -A machine=([amd64]="Advanced Micro Devices X86-64" [arm64]="AArch64")
declare -A build=([amd64]=$amd64 [arm64]=$arm64)
for arch in amd64 arm64; do
  for b in "${build[$arch]}/vostrane" "${build[$arch]}/vostrane-tools" "${build[$arch]}/packaging/image/pause"; do
    [ -f "$b" ] || { echo "no $arch executable at $b: build it first (make image)"; exit 1; }
    readelf -h "$b" | grep -q "Machine: *${machine[$arch]}\$" || { echo "$b is not an $arch executable"; exit 1; }
    if readelf -l "$b" | grep -q 'program interpreter'; then
      echo "$b is dynamically linked; the image holds nothing else, so it needs the static build"; exit 1
    fi
  done
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for program in vostrane vostrane-tools; do
  list=$repository/$program:$version
  for name in "$list" "$repository/$program:latest"; do
    if podman manifest exists "$name" 2>/dev/null; then podman manifest rm "$name" >/dev/null; fi
  done
  for arch in amd64 arm64; do
    tag=$list-$arch
    podman rmi "$tag" >/dev/null 2>&1 || true
    context=$work/$program-$arch
    mkdir -p "$context"
    # The executables' modes follow the umask they were linked under; the image's must not.
    install -m 0755 "${build[$arch]}/$program" "${build[$arch]}/packaging/image/pause" "$context/"
    sed "s|^ENTRYPOINT \[\"/vostrane\"\]\$|ENTRYPOINT [\"/$program\"]|" "$src/Containerfile" >"$context/Containerfile"
    # With --manifest, -t would name the list; the image's own ID is what -q prints. Without
    # --layers=false podman 4.3 keeps cached steps that leave `podman images` failing on the list.
    id=$(podman build -q --layers=false --platform "linux/$arch" --timestamp "$epoch" --manifest "$list" \
           --build-arg PROGRAM="$program" --build-arg VERSION="$version" --build-arg REVISION="$revision" \
           --build-arg CREATED="$created" -f "$context/Containerfile" "$context" | tail -n 1)
    podman tag "$id" "$tag"
    built=$(podman image inspect "$tag" --format '{{.Os}}/{{.Architecture}} {{.Size}} {{index .Config.Entrypoint 0}}')
    read -r platform size entrypoint <<<"$built"
    [ "$platform" = "linux/$arch" ] || { echo "the $arch image says it is $platform"; exit 1; }
    [ "$entrypoint" = "/$program" ] || { echo "the $program image starts $entrypoint"; exit 1; }
    echo "$tag: linux/$arch, $size bytes, starts $entrypoint"
  done
  podman tag "$list" "$repository/$program:latest"

  podman manifest inspect "$list" >"$work/manifest.json"
  /usr/bin/python3 - "$work/manifest.json" "$list" <<'EOF'
import json, sys
manifest = json.load(open(sys.argv[1]))
platforms = sorted(f"{m['platform']['os']}/{m['platform']['architecture']}" for m in manifest.get("manifests", []))
print(f"{sys.argv[2]} (and :latest): manifest list of {', '.join(platforms)}")
if platforms != ["linux/amd64", "linux/arm64"]:
    sys.exit("expected exactly linux/amd64 and linux/arm64")
EOF
done
