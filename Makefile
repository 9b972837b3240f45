# Corvane: `make run` starts the application, `make test` runs every test.
# Both install what is missing first (tools/deps.sh).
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

.PHONY: all deps configure build run test bench clean

all: build

deps:
	@tools/deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_EXTRA)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/bin/corvane

test: build
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target benches
	@echo "benchmarks are in $(BUILD)/bin (bench_*); see bench/README.md"

clean:
	rm -rf $(BUILD)
