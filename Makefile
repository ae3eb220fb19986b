# The two entry points: `make run` and `make test`. Both install what a fresh Debian machine
# lacks (as root; otherwise they print the apt-get line to run) and build with CMake presets.

PACKAGES := cmake ninja-build g++ libboost-dev libgtest-dev libgmock-dev curl

.PHONY: run test tsan deps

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

test: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan
	ctest --preset asan
	cmake --preset release >/dev/null
	cmake --build --preset release
	ctest --preset release

# The in-process server tests (many clients, pipelining, resets) under ThreadSanitizer.
tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan
	ctest --preset tsan
