# Entry points: `make demo` encodes a generated tone into all six formats,
# `make test` builds everything and runs every test. Both install missing
# Debian build dependencies first when run as root.

DEPS := cmake ninja-build g++ clang pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
        libsndfile1-dev libcli11-dev nlohmann-json3-dev libclang-rt-14-dev
# The tests also run FFmpeg as an independent encoder of the same formats.
TEST_DEPS := ffmpeg
# The benchmark measures FFmpeg's encoders through libavcodec.
BENCH_DEPS := libavcodec-dev

.PHONY: all deps test-deps bench-deps build demo test test-asan test-clang fuzz bench clean

FUZZ_SECONDS ?= 60

all: build

deps test-deps bench-deps: PACKAGES = $(DEPS)
test-deps: PACKAGES += $(TEST_DEPS)
bench-deps: PACKAGES += $(BENCH_DEPS)
deps test-deps bench-deps:
	@missing=$$(for p in $(PACKAGES); do dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'ok installed' || printf '%s ' $$p; done); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" -eq 0 ]; then \
	    echo "Installing build dependencies: $$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else \
	    echo "Missing build dependencies. Install them with:"; \
	    echo "  sudo apt-get install -y $$missing"; \
	    exit 1; \
	  fi; \
	fi

build: deps
	cmake --preset release
	cmake --build --preset release

demo: build
	./build/release/tools/kxpcm/kxpcm demo

test: test-deps
	cmake --workflow --preset release

test-asan: test-deps
	cmake --workflow --preset asan

test-clang: test-deps
	cmake --workflow --preset clang

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz
	mkdir -p build/fuzz/corpus
	./build/fuzz/fuzz/fuzz_encode -max_total_time=$(FUZZ_SECONDS) -max_len=4096 build/fuzz/corpus

# Configured again so that a libavcodec installed since the last configure
# is found; prints one table (see the README's performance section).
bench: bench-deps
	cmake --preset release
	cmake --build --preset release --target kx_bench
	./build/release/bench/kx_bench

clean:
	rm -rf build
