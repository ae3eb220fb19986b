# SPDX-License-Identifier: Apache-2.0
# The two entry points: `make run` and `make test`. Each installs what a fresh Debian machine
# lacks for it (as root; otherwise they print the apt-get line to run), `make run` only what
# building and running take, and builds with CMake presets.

# What building and running vostrane takes (`make run`): the release preset's vostrane links
# the C++ standard library statically, and g++ brings its headers and archives (libc6-dev,
# libstdc++-12-dev). make itself must be there already.
RUN_PACKAGES := cmake ninja-build g++
# What the tests, the packages, the images, fuzzing and the benchmarks add (`make test` and the
# other targets): Boost.Beast is the test suite's parser oracle, the rest its tools and peers.
TEST_PACKAGES := libboost-dev libgtest-dev libgmock-dev libbenchmark-dev curl python3-yaml python3-debian python3-kubernetes \
            slowhttptest wrk nginx haproxy caddy podman runc chromium fonts-noto-color-emoji \
            lintian scdoc man-db systemd mmdebstrap clang-format valgrind libseccomp-dev pkg-config binutils g++-aarch64-linux-gnu qemu-user-static

FUZZ_SECONDS ?= 60
FUZZ_TARGETS := request_path header_parser path target ranges template transport proxy_pages

SOAK_SECONDS ?= 180

.PHONY: run test tsan fuzz soak bench image deps deps-run

# Where invoke-rc.d and deb-systemd-invoke look for the policy (tests/make_deps_test.sh points
# it elsewhere).
POLICY_RC_D ?= /usr/sbin/policy-rc.d

# Installs the packages of $(1) that are missing, with apt-get's options $(2), as root
# (otherwise it prints the apt-get line to run), and is silent when none is. No package's
# scripts may start a service meanwhile (nginx's and haproxy's would listen on port 80): a
# policy-rc.d that refuses every start is put in place for the install, unless one is there
# already, and removed after it, however it ends. A service that was running before is left
# as it was.
define install_packages
	@missing=""; \
	for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	[ -n "$$missing" ] || exit 0; \
	if [ "$$(id -u)" != 0 ]; then echo "Missing packages. Run: sudo apt-get install -y $(2)$$missing"; exit 1; fi; \
	echo "Installing:$$missing"; \
	if [ ! -e $(POLICY_RC_D) ] && [ ! -L $(POLICY_RC_D) ]; then \
	  trap 'rm -f $(POLICY_RC_D)' EXIT; trap 'exit 130' INT TERM HUP; \
	  printf '#!/bin/sh\n# Put here by vostrane'"'"'s make for one apt-get install: no service starts.\nexit 101\n' \
	    >$(POLICY_RC_D) && chmod 755 $(POLICY_RC_D) || exit 1; \
	fi; \
	apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $(2) $$missing >/dev/null
endef

# What the compiler and CMake only recommend (manual pages, libc-devtools and the image
# libraries it pulls in) builds nothing: 66 packages rather than 108 on a minimal bookworm.
deps-run:
	$(call install_packages,$(RUN_PACKAGES),--no-install-recommends)

deps:
	$(call install_packages,$(RUN_PACKAGES) $(TEST_PACKAGES))

# The tests stay out of a first release build, which the run set cannot build; a build folder
# that has them already (an earlier `make test`) keeps them.
run: deps-run
	@if [ -f build/release/CMakeCache.txt ]; then cmake --preset release >/dev/null; \
	else cmake --preset release -DVOSTRANE_BUILD_TESTS=OFF >/dev/null; fi
	cmake --build --preset release --target vostrane
	./build/release/vostrane

# The release run also checks the Debian packages of the package and package-arm64 presets
# (the amd64 one under a real systemd in a container) and runs the end-to-end tests against
# the arm64 preset's executables under qemu, so all are built first. Both runs hold the arm64
# preset's unit tests and corpus replay, so that build comes before either: a folder left by
# an earlier run would otherwise test the code as it was then.
test: deps
	cmake --preset arm64 >/dev/null
	cmake --build --preset arm64
	cmake --preset asan >/dev/null
	cmake --build --preset asan
	ctest --preset asan
	cmake --workflow --preset package >/dev/null
	cmake --workflow --preset package-arm64 >/dev/null
	@# The systemd container's root needs the apt mirror: made here, where the network may be
	@# reachable, and kept; the test skips without it.
	tests/e2e/systemd_container_test.sh --prepare build/package || true
	cmake --preset release -DVOSTRANE_BUILD_TESTS=ON >/dev/null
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
	cmake --preset release -DVOSTRANE_BUILD_TESTS=ON >/dev/null
	cmake --build --preset release
	SOAK_SECONDS=$(SOAK_SECONDS) ./build/release/tests/e2e_tests --gtest_filter='Hostile.Soak*'

# vostrane against nginx in the same run, then the micro-benchmarks. It runs
# in a private network namespace when one can be made, so that the servers' ports are free
# whatever else runs on the machine; callgrind counts the instructions per request.
bench: deps
	cmake --preset release -DVOSTRANE_BUILD_TESTS=ON >/dev/null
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
