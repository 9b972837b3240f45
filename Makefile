# Corvane: `make run` starts the application, `make test` runs every test.
# Both install what is missing first (scripts/deps.sh).
BUILD ?= build
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo
# ccache, when the machine has it, lets fresh clones and worktrees reuse each other's objects.
CCACHE := $(shell command -v ccache 2>/dev/null)
CMAKE_EXTRA ?=
ifneq ($(CCACHE),)
  export CCACHE_BASEDIR := $(CURDIR)
  export CCACHE_NOHASHDIR := true
  CMAKE_EXTRA += -DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE)
endif

.PHONY: all deps configure build run test test-sanitize fuzz bench package test-package clean

all: build

deps:
	@scripts/deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_EXTRA)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/bin/corvane

test: build
	@scripts/readers_venv.sh $(BUILD)
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

# The whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer, in a folder of
# its own. -O0: on a fresh machine the build is most of this step's time, and the tests' time is
# spent mostly in ffmpeg, Python and Essentia, which are not built here. An undefined behaviour
# ends its test program like a memory error does.
SANITIZE_BUILD ?= build-sanitize
SANITIZE_FLAGS := -O0 -g -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all
# Essentia runs in an embedded Python interpreter in some test programs. Our executables link the
# ASan runtime first, so it sees every allocation, Python's included; the interpreter and the
# extension modules are not instrumented, so only their heap use is checked, not their reads.
# The interpreter keeps its objects until the process ends, so the leak check at exit would list
# thousands of them: scripts/sanitize/lsan.supp drops leaks allocated inside libpython and the
# site-packages modules (numpy, essentia), and every leak of our own code is still reported.
# An analysis worker runs several times slower here, so its silence limit gets room in proportion.
SANITIZE_ENV := ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:check_initialization_order=1 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/sanitize/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1 CORVANE_WORKER_TIMEOUT=600

# Left to `make test`: the install, layout and manual checks, which need the application (and the
# manual pages) this build does not make.
SANITIZE_SKIP := install|layout|manual

test-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Sanitize \
	  "-DCMAKE_CXX_FLAGS_SANITIZE=$(SANITIZE_FLAGS)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
	  -DCORVANE_TEST_TIMEOUT=3600 $(CMAKE_EXTRA)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS) --target test_programs
	@scripts/readers_venv.sh $(SANITIZE_BUILD)
	cd $(SANITIZE_BUILD) && $(SANITIZE_ENV) QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS) \
	  -E '^($(SANITIZE_SKIP))$$'

# libFuzzer (clang) over the readers of outside bytes, FUZZ_SECONDS per target, in its own
# folder; see fuzz/run.sh for what to do with a failing input.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_FLAGS := -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Fuzz \
	  "-DCMAKE_CXX_FLAGS_FUZZ=$(FUZZ_FLAGS)" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
	  -DCORVANE_FUZZ=ON $(CMAKE_EXTRA)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_audio fuzz_table fuzz_manifest
	fuzz/make_seeds.sh $(FUZZ_BUILD)/seeds
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target benches
	@echo "benchmarks are in $(BUILD)/bin (bench_*); see bench/README.md"

# The Debian package, $(BUILD)/corvane_RELEASE_amd64.deb (packaging/make_deb.sh).
package: build
	cmake --build $(BUILD) --target deb

# Installs that package on this machine, uses it and removes it again (packaging/install_test.sh;
# needs root or sudo, and leaves the machine as it was).
test-package: package
	packaging/install_test.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)
