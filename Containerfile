# SPDX-License-Identifier: Apache-2.0
# The image holds the static executable and the preStop pause, nothing else: no shell, no
# libraries, no files. Build it with `make image`, which links both on the host for amd64
# (release preset) and arm64 (arm64 preset, cross-compiled) and hands podman one context per
# architecture and program (packaging/image.sh). With no RUN step, an arm64 image builds
# without emulation. The same file makes the vostrane-tools image: image.sh sets PROGRAM and
# names it in ENTRYPOINT too, which the build does not expand.
FROM scratch
ARG PROGRAM=vostrane
ARG VERSION
ARG REVISION
ARG CREATED
LABEL org.opencontainers.image.title="${PROGRAM}" \
      org.opencontainers.image.description="Friendly default and error pages for other web sites, over HTTP/1.1 on port 6660" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.revision="${REVISION}" \
      org.opencontainers.image.created="${CREATED}" \
      org.opencontainers.image.licenses="Apache-2.0"
# With the server, the pause Kubernetes' preStop hook runs (packaging/image/pause.cpp,
# deploy/kubernetes/deployment.yaml). It is a pattern so that a context holding the server
# alone, as an end-to-end test's, still builds; image.sh always puts the pause in, and
# tests/e2e/image_test.sh runs it there.
COPY ${PROGRAM} pause* /
USER 65532:65532
EXPOSE 6660
ENTRYPOINT ["/vostrane"]

# Where a Debian base image can be pulled, the binary can be built inside the image instead:
#
#   FROM debian:bookworm AS build
#   RUN apt-get update && apt-get install -y --no-install-recommends \
#         g++ cmake ninja-build make ca-certificates
#   COPY . /src
#   RUN cmake -S /src -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOSTRANE_STATIC=ON \
#         -DVOSTRANE_BUILD_TESTS=OFF && cmake --build /build --target vostrane image_pause
#
#   FROM scratch
#   COPY --from=build /build/vostrane /vostrane
#   COPY --from=build /build/packaging/image/pause /pause
#   USER 65532:65532
#   EXPOSE 6660
#   ENTRYPOINT ["/vostrane"]
