# The image holds the static executable and nothing else: no shell, no libraries, no files.
# Build it with `make image`, which links the binary on the host for amd64 (release preset) and
# arm64 (arm64 preset, cross-compiled), hands podman one context per architecture holding only
# that binary, and joins the two images in the manifest list localhost/vostrane:latest
# (packaging/image.sh). With no RUN step, an arm64 image builds without emulation.
FROM scratch
COPY vostrane /vostrane
USER 65532:65532
EXPOSE 6660
ENTRYPOINT ["/vostrane"]

# Where a Debian base image can be pulled, the binary can be built inside the image instead:
#
#   FROM debian:bookworm AS build
#   RUN apt-get update && apt-get install -y --no-install-recommends \
#         g++ cmake ninja-build make libboost-dev ca-certificates
#   COPY . /src
#   RUN cmake -S /src -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOSTRANE_STATIC=ON \
#         -DVOSTRANE_BUILD_TESTS=OFF && cmake --build /build --target vostrane
#
#   FROM scratch
#   COPY --from=build /build/vostrane /vostrane
#   USER 65532:65532
#   EXPOSE 6660
#   ENTRYPOINT ["/vostrane"]
