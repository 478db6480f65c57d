# Entry points: `make demo` encodes a generated tone into all six formats,
# `make test` builds everything and runs every test. Both install missing
# Debian build dependencies first when run as root.

DEPS := cmake ninja-build g++ clang pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
        libsndfile1-dev libsoxr-dev libcli11-dev nlohmann-json3-dev libclang-rt-14-dev help2man \
        libavformat-dev libavcodec-dev libavutil-dev libebur128-dev clang-format
# The tests also run FFmpeg as an independent encoder of the same formats
# and as the peer that probes and decodes kxpcm's containers, and make
# their input files with sox and FFmpeg. The QC report is opened in
# Chromium, headless.
TEST_DEPS := ffmpeg sox libsox-fmt-all chromium
# `make docs` runs Doxygen; `make package` builds the Debian packages with
# CPack (dpkg-shlibdeps, dpkg-buildflags); `make test-install` also checks
# them with lintian and the bash completion with bash-completion.
DOCS_DEPS := doxygen
PACKAGE_DEPS := dpkg-dev file binutils gzip
INSTALL_TEST_DEPS := lintian bash-completion man-db
# The benchmark measures FFmpeg's encoders through libavcodec.
BENCH_DEPS := libavcodec-dev

FORMAT_FILES = $(shell git ls-files '*.c' '*.cpp' '*.h' 2>/dev/null)

.PHONY: format format-check all deps test-deps docs-deps package-deps install-test-deps bench-deps build demo test test-asan test-clang \
        test-tsan fuzz bench bench-cli docs package test-install clean

FUZZ_SECONDS ?= 60

all: build

deps test-deps docs-deps package-deps install-test-deps bench-deps: PACKAGES = $(DEPS)
test-deps: PACKAGES += $(TEST_DEPS)
docs-deps: PACKAGES = $(DOCS_DEPS)
package-deps: PACKAGES += $(PACKAGE_DEPS)
install-test-deps: PACKAGES += $(PACKAGE_DEPS) $(INSTALL_TEST_DEPS)
bench-deps: PACKAGES += $(BENCH_DEPS)
deps test-deps docs-deps package-deps install-test-deps bench-deps:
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

# Every fuzzer for FUZZ_SECONDS, from its committed seed corpus
# (fuzz/corpus/NAME, read only) and a working corpus under build/fuzz;
# the reader's for three times as long, as its faults lie deepest (a
# header cut where a container's packet ends took 60 s runs in 6 of 10
# from its seeds, 180 s runs in 10 of 10). The RSS limits stay below the
# machine's memory: the fuzzers' own hosts refuse blocks beyond 64 MiB,
# and the reader holds no more than one frame.
FUZZERS := fuzz_encode fuzz_settings fuzz_calls fuzz_read
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz
	@for f in $(FUZZERS); do \
	  name=$${f#fuzz_}; mkdir -p build/fuzz/corpus/$$name; log=build/fuzz/$$f.log; \
	  case $$name in read) opts="-max_len=65536 -rss_limit_mb=512"; secs=$$((3 * $(FUZZ_SECONDS)));; \
	    *) opts="-max_len=4200 -rss_limit_mb=2560"; secs=$(FUZZ_SECONDS);; esac; \
	  ./build/fuzz/fuzz/$$f -max_total_time=$$secs $$opts -print_final_stats=1 \
	    build/fuzz/corpus/$$name fuzz/corpus/$$name >$$log 2>&1; status=$$?; \
	  echo "$$f: $$(grep -m1 -oE 'stat::number_of_executed_units: [0-9]+' $$log), $$(grep -oE 'cov: [0-9]+ ft: [0-9]+' $$log | tail -1)"; \
	  if [ $$status -ne 0 ]; then tail -60 $$log; exit $$status; fi; \
	done

test-tsan: test-deps
	cmake --workflow --preset tsan

# Configured again so that a libavcodec installed since the last configure
# is found; prints one table (see the README's performance section).
bench: bench-deps
	cmake --preset release
	cmake --build --preset release --target kx_bench
	./build/release/bench/kx_bench

# bench-cli: whole kxpcm jobs (encodes into each container and bare,
# decodes, verify, verify --loudness on one core and on all, start-up)
# against the I/O floor, the lean demux floor and FFmpeg's same job, each
# ratio from paired runs, at 2 and 10 minutes on tmpfs; one table, about
# 10 minutes. BENCH_CLI_ARGS passes options (--hour for the 1-hour rows,
# --minutes LIST, --repeats N, --dir DIR, --only TEXT, --core CPU); run it
# under taskset to measure fewer cores.
BENCH_CLI_ARGS ?=
bench-cli: test-deps
	cmake --preset release
	cmake --build --preset release --target kxpcm kx_cli_floor
	python3 bench/bench_cli.py ./build/release/tools/kxpcm/kxpcm ./build/release/bench/kx_cli_floor $(BENCH_CLI_ARGS)

# The API reference from the documented header, warnings as errors. The
# version is the one the top-level CMakeLists.txt defines.
KX_VERSION = $(shell sed -n '/^project.kx_enc_pcm VERSION /s/.* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
docs: docs-deps
	@test -n "$(KX_VERSION)" || { echo "no version in CMakeLists.txt's project()"; exit 1; }
	mkdir -p build/docs
	KX_ENC_PCM_VERSION=$(KX_VERSION) doxygen Doxyfile
	@echo "API reference: build/docs/html/index.html"

# Debian packages of the library, its development files and the tool, in
# build/package/: a release build for /usr with Debian's hardening flags.
package: package-deps
	export DEB_BUILD_MAINT_OPTIONS=hardening=+all; \
	cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	  -DKX_BUILD_TESTS=OFF -DKX_BUILD_BENCH=OFF -DKX_BUILD_EXAMPLES=OFF \
	  -DCMAKE_C_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CFLAGS)" \
	  -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)" \
	  -DCMAKE_SHARED_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)"
	cmake --build build/package
	cd build/package && cpack

# Install into a temporary prefix and build the example against it, check
# the Debian packages and the library-only configure.
test-install: install-test-deps
	bash packaging/test-install.sh

# The C and C++ sources as the committed .clang-format lays them out:
# `make format` rewrites them, `make format-check` fails on any difference.
format: deps
	clang-format -i $(FORMAT_FILES)

format-check: deps
	@clang-format --dry-run --Werror $(FORMAT_FILES)

clean:
	rm -rf build
