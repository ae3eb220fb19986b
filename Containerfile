# The image holds the static executable and nothing else: no shell, no libraries, no files.
# Build it with `make image`, which links the binary on the host (release preset, static) and
# hands podman a context holding only that binary.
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
