# SPDX-License-Identifier: MIT
# Thin front end to CMake: how each build is configured is CMakePresets.json's,
# and each preset builds in build/<preset>. `make demo` and `make test` install
# whatever the build needs on a Debian machine first.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# The trees of the windows and release presets.
BUILD_DIR := build/windows
RELEASE_BUILD_DIR := build/release
# The trees of the explorer and host-tools presets, unless set to others:
# the preset's configuration goes to the tree named.
EXPLORER_BUILD_DIR ?= build/explorer
HOST_TOOLS_BUILD_DIR ?= build/host-tools

# $(call preset_tree,PRESET,DIR,OLD): the recipe line that configures PRESET
# in DIR and builds it; a DIR configured the old way, a project of its own
# from the folder OLD (before it was a preset), is made afresh.
preset_tree = if grep -qsx 'CMAKE_HOME_DIRECTORY:INTERNAL=$(CURDIR)/$(3)' $(2)/CMakeCache.txt; then \
	  echo "make: $(2) was configured from $(3) alone; making it afresh"; rm -rf $(2); fi; \
	cmake --preset $(1) -B $(2) && cmake --build $(2) -j $(JOBS)

.PHONY: all deps configure build demo test explore release install uninstall dist rebind install-rebind bench soak format lint clean

all: build

deps:
	./cmake/install-deps

configure: deps
	cmake --preset windows

build: configure
	cmake --build --preset windows -j $(JOBS)

# $(call run_under_wine,LOG,PROGRAM ARGS...): the recipe line that runs a
# Windows program of the build in a Wine session of its own
# (cmake/wine-run-session), its output into LOG (Wine's helpers inherit it:
# never a pipe), then shows LOG; it fails as the program does.
run_under_wine = ./cmake/wine-run-session $(BUILD_DIR) -- $(2) > $(1) 2>&1; \
	  status=$$?; cat $(1); exit $$status

# The module and the example alone, then the example under Wine.
demo: configure
	cmake --build --preset windows -j $(JOBS) --target keyed_lock_demo
	$(call run_under_wine,$(BUILD_DIR)/demo.log,$(BUILD_DIR)/bin/keyed_lock_demo.exe)

# The three suites, each a workflow of CMakePresets.json: the module under
# Wine, and its logic on the host under AddressSanitizer with
# UndefinedBehaviorSanitizer, and under ThreadSanitizer; before them, the
# schedule explorer. All run; the target fails if any of them does. Last, it
# names the Wine the Windows tests ran on ($(BUILD_DIR)/wine-version.txt).
TEST_PRESETS := windows host-asan host-tsan fuzz

test: deps
	@failed=""; $(MAKE) explore || failed="$$failed explore"; \
	for preset in $(TEST_PRESETS); do \
	  CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) CTEST_PARALLEL_LEVEL=$(JOBS) cmake --workflow --preset $$preset || failed="$$failed $$preset"; \
	done; \
	echo "make test: the Windows tests ran under $$(cat $(BUILD_DIR)/wine-version.txt 2>/dev/null || echo 'no Wine')"; \
	if [ -n "$$failed" ]; then echo "make test: failed:$$failed"; exit 1; fi

test-%: deps
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) CTEST_PARALLEL_LEVEL=$(JOBS) cmake --workflow --preset $*

# install and dist build what ships and nothing else (no tests, no examples),
# in a tree of their own: the release preset.
release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

# cmake --install; PREFIX=... to choose where (default: $(RELEASE_BUILD_DIR)/install).
install: release
	cmake --install $(RELEASE_BUILD_DIR) $(if $(PREFIX),--prefix $(PREFIX))

# Removes what the last `make install` installed, wherever it went (the files
# of $(RELEASE_BUILD_DIR)/install_manifest.txt), and the folders it leaves empty.
uninstall:
	cmake -DMANIFEST=$(RELEASE_BUILD_DIR)/install_manifest.txt -P cmake/TesmoUninstall.cmake

# $(RELEASE_BUILD_DIR)/tesmo-<version>-win32.zip: the installed tree, zipped.
dist: release
	cmake --build --preset release --target dist

# tesmo-rebind for the build machine (preset host-tools):
# $(HOST_TOOLS_BUILD_DIR)/tesmo-rebind, and its man page made from its --help,
# tesmo-rebind.1.
rebind: deps
	$(call preset_tree,host-tools,$(HOST_TOOLS_BUILD_DIR),tools/rebind)

# Both installed into PREFIX (default: CMake's, /usr/local):
# bin/tesmo-rebind and share/man/man1/tesmo-rebind.1.
install-rebind: rebind
	cmake --install $(HOST_TOOLS_BUILD_DIR) $(if $(PREFIX),--prefix $(PREFIX))

# Not part of test: the benchmark under Wine, then on the host (preset
# host-release); prints the tables and writes the plots into
# $(BUILD_DIR)/bench-results/ and build/host-release/bench-results/.
# BENCH_ARGS go to the benchmark (e.g. --quick).
bench: build
	JOBS=$(JOBS) ./bench/run-bench $(BUILD_DIR) $(BENCH_ARGS)

# The spin-count case of bench alone, its table also copied into
# bench/results/spin-count.md. Builds spin_bench and the copies of the module
# it loads, nothing else.
.PHONY: bench-spin-count
bench-spin-count: configure
	cmake --build --preset windows -j $(JOBS) --target spin_bench
	./bench/run-spin-count $(BUILD_DIR) --update $(BENCH_ARGS)

# The stress test alone, for SOAK_SECONDS; it prints its figures.
SOAK_SECONDS ?= 60
soak: build
	TESMO_STRESS_SECONDS=$(SOAK_SECONDS) $(call run_under_wine,$(BUILD_DIR)/soak.log,$(BUILD_DIR)/bin/stress_tests.exe)

# Every schedule of small scenarios, on the module's logic compiled natively
# over the explorer backend (tests/explorer/README.md; preset explorer): the
# runs of tests/explorer/run-suite, in order. Per-scenario results go to
# $(EXPLORER_BUILD_DIR)/explore.log.
explore: deps
	$(call preset_tree,explorer,$(EXPLORER_BUILD_DIR),tests/explorer)
	./tests/explorer/run-suite $(EXPLORER_BUILD_DIR) $(JOBS)

# Every C and C++ file as .clang-format writes it (cmake/format); make test
# fails on one that strays.
format: deps
	./cmake/format

# shellcheck on every shell script and pyflakes on every Python file
# (cmake/lint); make test fails on what either finds.
lint: deps
	./cmake/lint

clean:
	rm -rf build

# --- fuzz: tesmo-rebind's readers under libFuzzer (tests/fuzz) ---
# Every fuzz target of the fuzz preset (build/fuzz, Debian's clang) for
# SECONDS each (make fuzz SECONDS=600), from the corpus the build makes;
# prints per target the runs, the runs per second, the coverage in edges
# and the findings, kept in build/fuzz/fuzz-findings/. Fails on a finding.
# make test runs each target a few seconds over its corpus (the fuzz
# preset's tests).
SECONDS ?= 60
FUZZ_BUILD_DIR := build/fuzz
.PHONY: fuzz
fuzz: deps
	cmake --preset fuzz -B $(FUZZ_BUILD_DIR) && cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS)
	./tests/fuzz/run-fuzz $(FUZZ_BUILD_DIR) $(SECONDS)
