# SPDX-License-Identifier: Apache-2.0
# The two entry points: `make run` and `make test`. Both install what a fresh Debian machine
# lacks (as root; otherwise they print the apt-get line to run) and build with CMake presets.

PACKAGES := cmake ninja-build g++ libboost-dev libgtest-dev libgmock-dev libbenchmark-dev curl python3-yaml python3-debian python3-kubernetes \
            slowhttptest wrk nginx haproxy podman runc chromium fonts-noto-color-emoji \
            lintian scdoc man-db systemd mmdebstrap clang-format valgrind libseccomp-dev pkg-config binutils g++-aarch64-linux-gnu qemu-user-static

FUZZ_SECONDS ?= 60
FUZZ_TARGETS := request_path header_parser path target ranges template transport

SOAK_SECONDS ?= 180

.PHONY: run test tsan fuzz soak bench image deps

deps:
	@missing=""; \
	for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
	  else \
	    echo "Missing packages. Run: sudo apt-get install -y$$missing"; exit 1; \
	  fi; \
	fi

run: deps
	cmake --preset release >/dev/null
	cmake --build --preset release --target vostrane
	./build/release/vostrane

# The release run also checks the Debian packages of the package and package-arm64 presets
# (the amd64 one under a real systemd in a container) and runs the end-to-end tests against
# the arm64 preset's executables under qemu, so all are built first.
test: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan
	ctest --preset asan
	cmake --workflow --preset package >/dev/null
	cmake --workflow --preset package-arm64 >/dev/null
	@# The systemd container's root needs the apt mirror: made here, where the network may be
	@# reachable, and kept; the test skips without it.
	tests/e2e/systemd_container_test.sh --prepare build/package || true
	cmake --preset arm64 >/dev/null
	cmake --build --preset arm64
	cmake --preset release >/dev/null
	cmake --build --preset release
	ctest --preset release

# The in-process server tests (many clients, pipelining, resets) under ThreadSanitizer.
tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan
	ctest --preset tsan

# The libFuzzer targets, built with clang: the whole request path, and the header parser against
# its oracle, for FUZZ_SECONDS each, then each other parser and the transport (the real server
# over loopback) for a fifth of that. New inputs go to build/fuzz/work/, findings to build/fuzz/.
fuzz: deps
	@command -v clang++ >/dev/null || { echo "make fuzz needs clang (apt-get install clang libclang-rt-14-dev)"; exit 1; }
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz --target $(addsuffix _fuzzer,$(FUZZ_TARGETS))
	cd build/fuzz && for t in $(FUZZ_TARGETS); do \
	  mkdir -p work/$$t; \
	  seconds=$$( { [ $$t = request_path ] || [ $$t = header_parser ]; } && echo $(FUZZ_SECONDS) || echo $$(( $(FUZZ_SECONDS) / 5 + 1 ))); \
	  seeds=../../fuzz/corpus/$$t; [ $$t = template ] && seeds="$$seeds ../../src/templates"; \
	  ./fuzz/$${t}_fuzzer -max_total_time=$$seconds -close_fd_mask=2 -print_final_stats=1 \
	    -artifact_prefix=$$t- work/$$t $$seeds || exit 1; \
	done

# The mixed-load soak test on the real binary for SOAK_SECONDS (the test suite runs 8 s of it).
soak: deps
	cmake --preset release >/dev/null
	cmake --build --preset release
	SOAK_SECONDS=$(SOAK_SECONDS) ./build/release/tests/e2e_tests --gtest_filter='Hostile.Soak*'

# vostrane against nginx in the same run, then the micro-benchmarks. It runs
# in a private network namespace when one can be made, so that the servers' ports are free
# whatever else runs on the machine; callgrind counts the instructions per request.
bench: deps
	cmake --preset release >/dev/null
	cmake --build --preset release
	if unshare -n true 2>/dev/null; then unshare -n sh -c 'ip link set lo up && bench/run.sh build/release'; \
	else bench/run.sh build/release; fi
	./build/release/bench/micro_benchmarks

# The OCI images of vostrane and vostrane-tools for amd64 and arm64: each static release binary
# and the preStop pause in an empty image, tagged localhost/PROGRAM:VERSION-ARCH, both joined in
# the manifest list localhost/PROGRAM:VERSION, also tagged :latest (packaging/image.sh).
image: deps
	cmake --preset release >/dev/null
	cmake --build --preset release --target vostrane vostrane-tools image_pause
	cmake --preset arm64 >/dev/null
	cmake --build --preset arm64
	packaging/image.sh localhost build/release build/arm64
