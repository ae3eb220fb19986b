#!/usr/bin/env bash
# Builds the image for amd64 and arm64 from the host-built static executables and joins them in
# one manifest list under TAG, then checks the list with `podman manifest inspect`:
#   image.sh TAG AMD64-BINARY ARM64-BINARY [--remove]
# Nothing runs inside the images while they are built (the Containerfile has no RUN step), so
# the arm64 one builds here without emulation. --remove deletes the list and the images again,
# for a test.
set -euo pipefail
tag=${1:?tag} amd64=${2:?amd64 binary} arm64=${3:?arm64 binary} remove=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
command -v podman >/dev/null || { echo "skipped: podman is not installed (apt-get install podman)"; exit 77; }
command -v readelf >/dev/null || { echo "skipped: readelf is not installed (apt-get install binutils)"; exit 77; }

declare -A machine=([amd64]="Advanced Micro Devices X86-64" [arm64]="AArch64")
declare -A binary=([amd64]=$amd64 [arm64]=$arm64)
for arch in amd64 arm64; do
  b=${binary[$arch]}
  [ -f "$b" ] || { echo "no $arch executable at $b: build it first (release and arm64 presets)"; exit 1; }
  readelf -h "$b" | grep -q "Machine: *${machine[$arch]}\$" || { echo "$b is not an $arch executable"; exit 1; }
  if readelf -l "$b" | grep -q 'program interpreter'; then
    echo "$b is dynamically linked; the image holds nothing else, so it needs the static build"; exit 1
  fi
done

work=$(mktemp -d)
ids=()
cleanup() {
  if [ "$remove" = --remove ]; then
    podman manifest rm "$tag" >/dev/null 2>&1 || true
    [ ${#ids[@]} = 0 ] || podman rmi -f "${ids[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A list of the same name from an earlier build would gather a third and fourth entry; its
# images, which only the list named, go with it.
if podman manifest exists "$tag" 2>/dev/null; then
  old=$(podman manifest inspect "$tag" | sed -n 's/.*"digest": "\(sha256:[0-9a-f]*\)".*/\1/p')
  podman manifest rm "$tag" >/dev/null
  for digest in $old; do
    podman images --digests --format '{{.ID}} {{.Digest}} {{.Repository}}' |
      awk -v d="$digest" '$2 == d && $3 == "<none>" { print $1 }' | xargs -r podman rmi >/dev/null 2>&1 || true
  done
else
  podman rmi "$tag" >/dev/null 2>&1 || true
fi
podman manifest create "$tag" >/dev/null
for arch in amd64 arm64; do
  mkdir -p "$work/$arch"
  cp "${binary[$arch]}" "$work/$arch/vostrane"
  # With --manifest, --iidfile names the list; the image's own ID is what -q prints.
  id=$(podman build -q --platform "linux/$arch" --manifest "$tag" -f "$here/../Containerfile" "$work/$arch" | tail -n 1)
  ids+=("$id")
  built=$(podman image inspect "$id" --format '{{.Os}}/{{.Architecture}} {{.Size}}')
  [ "${built%% *}" = "linux/$arch" ] || { echo "the $arch image says it is ${built%% *}"; exit 1; }
  echo "image linux/$arch: ${built#* } bytes"
done

podman manifest inspect "$tag" >"$work/manifest.json"
/usr/bin/python3 - "$work/manifest.json" "$tag" <<'EOF'
import json, sys
manifest = json.load(open(sys.argv[1]))
platforms = sorted(f"{m['platform']['os']}/{m['platform']['architecture']}" for m in manifest.get("manifests", []))
print(f"{sys.argv[2]}: manifest list of {', '.join(platforms)}")
if platforms != ["linux/amd64", "linux/arm64"]:
    sys.exit("expected exactly linux/amd64 and linux/arm64")
EOF
