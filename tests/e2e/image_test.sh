#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The images `make image` builds, under a repository name of their own: for vostrane and
# vostrane-tools, the manifest lists :VERSION and :latest and the tagged per-architecture
# images, the OCI labels as `podman inspect` shows them, the same image IDs when built again
# (every time in them is the commit's); then the amd64 images run as an operator would run
# them (read-only, no capabilities) and answer with their own page, and the preStop pause in
# them waits as long as it is told, on both architectures. Everything built is removed again.
#   SOURCE-DIR AMD64-BUILD ARM64-BUILD
set -euo pipefail
src=${1:?source dir} amd64=${2:?release build folder} arm64=${3:?arm64 build folder}
command -v podman >/dev/null || { echo "skipped: podman is not installed (apt-get install podman)"; exit 77; }
repository=localhost/vostrane-image-test
version=$(sed -n 's/^project(vostrane VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
revision=$(git -C "$src" rev-parse HEAD)
# Running a container here takes runc and explicit limits (shared/MACHINE-NOTES.md).
run=(podman --runtime runc run --ulimit nofile=20000:20000 --ulimit nproc=32768:32768)
container=""
cleanup() {
  [ -z "$container" ] || podman rm -f "$container" >/dev/null 2>&1 || true
  for program in vostrane vostrane-tools; do
    for list in "$repository/$program:$version" "$repository/$program:latest"; do
      podman manifest rm "$list" >/dev/null 2>&1 || true
    done
    for arch in amd64 arm64; do podman rmi "$repository/$program:$version-$arch" >/dev/null 2>&1 || true; done
  done
}
trap cleanup EXIT
status=0
fail() { echo "FAILED: $*"; status=1; }

"$src/packaging/image.sh" "$repository" "$amd64" "$arm64"
declare -A first
for program in vostrane vostrane-tools; do
  for arch in amd64 arm64; do first[$program-$arch]=$(podman image inspect "$repository/$program:$version-$arch" --format '{{.Id}}'); done
done
"$src/packaging/image.sh" "$repository" "$amd64" "$arm64" >/dev/null
for program in vostrane vostrane-tools; do
  for arch in amd64 arm64; do
    again=$(podman image inspect "$repository/$program:$version-$arch" --format '{{.Id}}')
    [ "$again" = "${first[$program-$arch]}" ] || fail "$program $arch: built again, the image is another (${first[$program-$arch]:0:12}, then ${again:0:12})"
  done
done
[ $status = 0 ] && echo "built again: the same four image IDs"

for program in vostrane vostrane-tools; do
  platforms=$(podman manifest inspect "$repository/$program:latest" |
              /usr/bin/python3 -c 'import json, sys; print(" ".join(sorted(m["platform"]["architecture"] for m in json.load(sys.stdin)["manifests"])))')
  [ "$platforms" = "amd64 arm64" ] || fail "$program:latest lists \"$platforms\""
  for arch in amd64 arm64; do
    image=$repository/$program:$version-$arch
    labels=$(podman inspect "$image" --format '{{json .Labels}}')
    for pair in "version=$version" "revision=$revision" "licenses=Apache-2.0" "title=$program"; do
      grep -qF "\"org.opencontainers.image.${pair%%=*}\":\"${pair#*=}\"" <<<"$labels" ||
        fail "$image: podman inspect shows no org.opencontainers.image.${pair%%=*} of ${pair#*=}: $labels"
    done
    # The sources are the tree the image was built from: no address stands for them.
    for label in source url; do
      if grep -qF "\"org.opencontainers.image.$label\"" <<<"$labels"; then fail "$image names an address: $labels"; fi
    done
  done
done
[ $status = 0 ] && echo "podman inspect: org.opencontainers.image.version $version, revision ${revision:0:12}, licenses Apache-2.0, no source or url"

if ! command -v runc >/dev/null; then
  echo "the images are not run: runc is not installed (apt-get install runc)"
  exit $status
fi
# The default page's symbol tells the two programs apart.
declare -A symbol=([vostrane]="🌐" [vostrane-tools]="🛠️")
for program in vostrane vostrane-tools; do
  image=$repository/$program:$version-amd64
  container=$("${run[@]}" -d --read-only --cap-drop=ALL --network=host "$image")
  page=""
  for _ in $(seq 100); do page=$(curl -s -H 'Host: image.example.org' http://127.0.0.1:6660/) && break; sleep 0.05; done
  grep -qF "${symbol[$program]}" <<<"$page" && grep -q 'No website exists at image.example.org\.' <<<"$page" ||
    fail "$image does not answer with its own page: $(head -c 200 <<<"$page")"
  user=$(podman inspect "$container" --format '{{.Config.User}}')
  [ "$user" = 65532:65532 ] || fail "$image runs as $user"
  # The server drains and then ends by SIGTERM itself; as a container's first process the
  # kernel ignores that signal, so it exits with the status the signal would give, 143, and
  # logs nothing more. It must have stopped on its own, before podman's SIGKILL (137).
  podman stop -t 15 "$container" >/dev/null
  code=$(podman inspect "$container" --format '{{.State.ExitCode}}')
  [ "$code" = 143 ] || fail "$image did not end with 143 on SIGTERM: status $code"
  if podman logs "$container" 2>&1 | grep -v 'Starting Server at :6660$' | grep -q .; then
    fail "$image logged more than its start: $(podman logs "$container" 2>&1 | tail -n 3)"
  fi
  ended="ends with status 143"
  podman rm "$container" >/dev/null; container=""
  echo "$image runs read-only without capabilities as 65532:65532, answers with its page; on SIGTERM it $ended"
done

# The pause the Deployment's preStop hook runs, inside the image and as the arm64 build.
image=$repository/vostrane:$version-amd64
start=$(date +%s.%N)
"${run[@]}" --rm --network=none --entrypoint /pause "$image" 2 || fail "/pause 2 in $image failed"
took=$(echo "$(date +%s.%N) - $start" | bc)
awk -v t="$took" 'BEGIN { exit !(t >= 2 && t < 10) }' || fail "/pause 2 in $image took $took s"
refused=0
"${run[@]}" --rm --network=none --entrypoint /pause "$image" 2>/dev/null || refused=$?
[ $refused = 2 ] || fail "/pause with no seconds exits $refused, not 2"
echo "/pause 2 in the image waited $(printf '%.1f' "$took") s; with no argument it refuses (2)"
if command -v qemu-aarch64-static >/dev/null; then
  start=$(date +%s.%N)
  qemu-aarch64-static "$arm64/packaging/image/pause" 1 || fail "the arm64 pause failed"
  took=$(echo "$(date +%s.%N) - $start" | bc)
  awk -v t="$took" 'BEGIN { exit !(t >= 1 && t < 10) }' || fail "the arm64 pause 1 took $took s"
  echo "the arm64 pause 1 under qemu waited $(printf '%.1f' "$took") s"
fi
exit $status
