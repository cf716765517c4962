# SPDX-License-Identifier: MIT
# Thin front end to CMake. `make demo` and `make test` install whatever the
# build needs on a Debian machine first.
BUILD_DIR ?= build/windows
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
WINE_PREFIX := $(abspath $(BUILD_DIR))/wineprefix

EXPLORER_BUILD_DIR ?= build/explorer

.PHONY: all deps configure build demo test explore release install dist rebind bench soak clean

all: build

deps:
	./cmake/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-i686-w64-mingw32.cmake -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# $(call run_under_wine,LOG,PROGRAM ARGS...): the recipe line that runs a
# Windows program of the build in a Wine session of its own
# (cmake/wine-run-session), its output into LOG (Wine's helpers inherit it:
# never a pipe), then shows LOG; it fails as the program does.
run_under_wine = ./cmake/wine-run-session $(WINE_PREFIX) -- $(2) > $(1) 2>&1; \
	  status=$$?; cat $(1); exit $$status

demo: build
	$(call run_under_wine,$(BUILD_DIR)/demo.log,$(BUILD_DIR)/bin/keyed_lock_demo.exe)

# The three suites, each a workflow of CMakePresets.json: the module under
# Wine, and its logic on the host under AddressSanitizer with
# UndefinedBehaviorSanitizer, and under ThreadSanitizer; before them, the
# schedule explorer. All run; the target fails if any of them does.
TEST_PRESETS := windows host-asan host-tsan

test: deps
	@failed=""; $(MAKE) explore || failed="$$failed explore"; \
	for preset in $(TEST_PRESETS); do \
	  CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) CTEST_PARALLEL_LEVEL=$(JOBS) cmake --workflow --preset $$preset || failed="$$failed $$preset"; \
	done; \
	if [ -n "$$failed" ]; then echo "make test: failed:$$failed"; exit 1; fi

test-%: deps
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) CTEST_PARALLEL_LEVEL=$(JOBS) cmake --workflow --preset $*

# install and dist build what ships and nothing else (no tests, no examples),
# in a tree of their own.
RELEASE_BUILD_DIR ?= build/release

release: deps
	cmake -S . -B $(RELEASE_BUILD_DIR) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-i686-w64-mingw32.cmake -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build $(RELEASE_BUILD_DIR) --target tesmo tesmo-rebind -j $(JOBS)

# cmake --install; PREFIX=... to choose where (default: $(RELEASE_BUILD_DIR)/install).
install: release
	cmake --install $(RELEASE_BUILD_DIR) $(if $(PREFIX),--prefix $(PREFIX))

# $(RELEASE_BUILD_DIR)/tesmo-<version>-win32.zip: the installed tree, zipped.
dist: release
	cmake --build $(RELEASE_BUILD_DIR) --target dist

# tesmo-rebind for the build machine: $(HOST_TOOLS_BUILD_DIR)/tesmo-rebind.
HOST_TOOLS_BUILD_DIR ?= build/host-tools
rebind: deps
	cmake -S tools/rebind -B $(HOST_TOOLS_BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(HOST_TOOLS_BUILD_DIR) -j $(JOBS)

# Not part of test: the benchmark under Wine, then on the host (preset
# host-release); prints the tables and writes the plots into
# $(BUILD_DIR)/bench-results/ and build/host-release/bench-results/.
# BENCH_ARGS go to the benchmark (e.g. --quick).
bench: build
	./bench/run-bench $(BUILD_DIR) $(BENCH_ARGS)

# The stress test alone, for SOAK_SECONDS; it prints its figures.
SOAK_SECONDS ?= 60
soak: build
	TESMO_STRESS_SECONDS=$(SOAK_SECONDS) $(call run_under_wine,$(BUILD_DIR)/soak.log,$(BUILD_DIR)/bin/stress_tests.exe)

# Every schedule of small scenarios, on the module's logic compiled natively
# over the explorer backend (tests/explorer/README.md): the runs of
# tests/explorer/run-suite, in order. Per-scenario results go to
# $(EXPLORER_BUILD_DIR)/explore.log.
explore: deps
	cmake -S tests/explorer -B $(EXPLORER_BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(EXPLORER_BUILD_DIR) -j $(JOBS)
	./tests/explorer/run-suite $(EXPLORER_BUILD_DIR) $(JOBS)

clean:
	rm -rf build
