# SPDX-License-Identifier: MIT
# Thin front end to CMake: how each build is configured is CMakePresets.json's,
# and each preset builds in build/<preset>. Each target first installs what
# its own path needs on a Debian machine (cmake/install-deps PART). `make
# help` lists the targets: each is the `## ` line above its rule.
#
# Recipes run quietly: each step prints one line, its output goes to a log in
# its tree and is shown if it fails (cmake/make-step); V=1 prints the
# commands and their output instead.

## JOBS=N: the parallelism of every target's builds and tests (default: the processors)
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
## V=1: print each command and its output, not one line per step
V ?= 0
export V
# The trees of the windows and release presets.
BUILD_DIR := build/windows
RELEASE_BUILD_DIR := build/release
# The trees of the explorer and host-tools presets, unless set to others:
# the preset's configuration goes to the tree named.
EXPLORER_BUILD_DIR ?= build/explorer
HOST_TOOLS_BUILD_DIR ?= build/host-tools

# A recipe line whose command make itself prints with V=1.
Q := $(if $(filter 1,$(V)),,@)

# $(call step,LOG,VERB,WHAT,COMMAND...[,OPTIONS]): the recipe line that runs
# COMMAND as one quiet step (cmake/make-step, given OPTIONS), its output into
# LOG.
step = @./cmake/make-step $(1) $(2) '$(3)' $(5) -- $(4)

# $(call preset_tree,PRESET,DIR,OLD): the recipe lines that configure PRESET
# in DIR and build it; a DIR configured the old way, a project of its own
# from the folder OLD (before it was a preset), is made afresh.
define preset_tree
$(Q)if grep -qsx 'CMAKE_HOME_DIRECTORY:INTERNAL=$(CURDIR)/$(3)' $(2)/CMakeCache.txt; then \
  echo "make: $(2) was configured from $(3) alone; making it afresh"; rm -rf $(2); fi
$(call step,$(2)/make-configure.log,configure,$(2) (preset $(1)),cmake --preset $(1) -B $(2))
$(call step,$(2)/make-build.log,build,$(2),cmake --build $(2) -j $(JOBS))
endef

.PHONY: all help deps configure build demo test explore release install uninstall dist rebind install-rebind fuzz \
	uninstall-rebind bench bench-spin-count soak format lint clean

all: build

## help: lists the targets and the variables they take
help:
	@echo "make TARGET [JOBS=N] [V=1] [PREFIX=DIR] ...: the targets, each installing first what it needs"
	@sed -n 's/^## \([^=:]*\): /\1\t/p' $(MAKEFILE_LIST) | awk -F'\t' '{ printf "  make %-20s %s\n", $$1, $$2 }'
	@echo "Variables (JOBS and V for every target):"
	@sed -n 's/^## \([A-Z_]*=[^:]*\): /\1\t/p' $(MAKEFILE_LIST) | awk -F'\t' '{ printf "  %-20s %s\n", $$1, $$2 }'

## deps: installs what every target needs and is missing; deps-PART one part's (cmake/install-deps)
deps:
	$(Q)./cmake/install-deps
deps-%:
	$(Q)./cmake/install-deps $*

## configure: configures the Windows build (cmake --preset windows, build/windows)
configure: deps-windows
	$(call step,$(BUILD_DIR)/make-configure.log,configure,$(BUILD_DIR) (preset windows),cmake --preset windows)

## build: builds all of the Windows build: module, tesmo-rebind.exe, tests, example, benchmarks (make's default)
build: configure
	$(call step,$(BUILD_DIR)/make-build.log,build,$(BUILD_DIR),cmake --build --preset windows -j $(JOBS))

# $(call run_under_wine,LOG,PROGRAM ARGS...[,VAR=VALUE...]): the recipe line
# that runs a
# Windows program of the build in a Wine session of its own
# (cmake/wine-run-session), its output into LOG (Wine's helpers inherit it:
# never a pipe), then shows LOG; it fails as the program does.
run_under_wine = $(Q)$(if $(Q),printf '%-10s %s\n' run '$(firstword $(2)) under Wine';) \
	$(3) ./cmake/wine-run-session $(BUILD_DIR) -- $(2) > $(1) 2>&1; status=$$?; cat $(1); exit $$status

## demo: builds the module and the example alone, and runs the example under Wine
demo: configure
	$(call step,$(BUILD_DIR)/make-demo.log,build,keyed_lock_demo in $(BUILD_DIR),cmake --build --preset windows -j $(JOBS) --target keyed_lock_demo)
	$(call run_under_wine,$(BUILD_DIR)/demo.log,$(BUILD_DIR)/bin/keyed_lock_demo.exe)

# The three suites, each a workflow of CMakePresets.json: the module under
# Wine, and its logic on the host under AddressSanitizer with
# UndefinedBehaviorSanitizer, and under ThreadSanitizer; before them, the
# schedule explorer; and tesmo-rebind's readers under libFuzzer, briefly.
# All run; the target fails if any of them does. Last, cmake/test-summary names the Wine the Windows tests ran on and counts the
# tests of each suite.
TEST_PRESETS := windows host-asan host-tsan fuzz

## test: the whole suite: the explorer, then the windows, host-asan, host-tsan and fuzz workflows; fails if any fails
test: deps-test
	@status=0; $(MAKE) --no-print-directory explore || status=1; \
	for preset in $(TEST_PRESETS); do \
	  $(MAKE) --no-print-directory test-$$preset || status=1; \
	done; \
	./cmake/test-summary $(BUILD_DIR)/wine-version.txt $(EXPLORER_BUILD_DIR)/make-runs.txt \
	  $(foreach preset,$(TEST_PRESETS),build/$(preset)) || status=1; \
	exit $$status

## test-PRESET: one workflow alone: test-windows, test-host-asan, test-host-tsan, test-fuzz
test-%: deps-test
	@rm -f build/$*/make-junit.xml
	$(call step,build/$*/make-configure.log,configure,build/$* (preset $*),cmake --preset $*)
	$(call step,build/$*/make-build.log,build,build/$*,cmake --build --preset $* -j $(JOBS))
	$(call step,build/$*/make-test.log,test,build/$*,\
	  ctest --preset $* -j $(JOBS) --output-junit $(CURDIR)/build/$*/make-junit.xml,--show 'failed out of')

## release: builds what ships alone: the module, its import libraries, tesmo-rebind.exe (build/release)
release: deps-windows
	$(call step,$(RELEASE_BUILD_DIR)/make-configure.log,configure,$(RELEASE_BUILD_DIR) (preset release),cmake --preset release)
	$(call step,$(RELEASE_BUILD_DIR)/make-build.log,build,$(RELEASE_BUILD_DIR),cmake --build --preset release -j $(JOBS))

## install: installs the release build into PREFIX (default: build/release/install)
## PREFIX=DIR: where install and install-rebind install
install: release
	$(call step,$(RELEASE_BUILD_DIR)/make-install.log,install,$(RELEASE_BUILD_DIR) into $(or $(PREFIX),$(RELEASE_BUILD_DIR)/install),\
	  cmake --install $(RELEASE_BUILD_DIR) $(if $(PREFIX),--prefix $(PREFIX)))

# The files of $(RELEASE_BUILD_DIR)/install_manifest.txt, wherever they went.
## uninstall: removes what the last make install installed, and the folders it leaves empty
uninstall:
	$(call step,$(RELEASE_BUILD_DIR)/make-uninstall.log,uninstall,what $(RELEASE_BUILD_DIR)/install_manifest.txt lists,\
	  cmake -DMANIFEST=$(RELEASE_BUILD_DIR)/install_manifest.txt -P cmake/TesmoUninstall.cmake)

## dist: build/release/tesmo-<version>-win32.zip, the installed tree zipped
dist: release
	$(call step,$(RELEASE_BUILD_DIR)/make-dist.log,pack,the tree installed from $(RELEASE_BUILD_DIR),\
	  cmake --build --preset release --target dist,--show 'Packing ')

## rebind: builds tesmo-rebind for this machine and its man page (build/host-tools); needs only a C++ compiler, CMake, help2man and Capstone
rebind: deps-host-tool
	$(call preset_tree,host-tools,$(HOST_TOOLS_BUILD_DIR),tools/rebind)

# Into PREFIX (default: CMake's, /usr/local): bin/tesmo-rebind and
# share/man/man1/tesmo-rebind.1. The folders the install makes are noted
# first (install_folders.txt, from an install into a stage), so that
# uninstall-rebind removes those and no folder that was there before.
## install-rebind: installs tesmo-rebind and its man page into PREFIX (default: /usr/local)
install-rebind: rebind
	$(call step,$(HOST_TOOLS_BUILD_DIR)/make-install.log,install,tesmo-rebind into $(or $(PREFIX),/usr/local),\
	  cmake -DTREE=$(HOST_TOOLS_BUILD_DIR) $(if $(PREFIX),-DPREFIX=$(PREFIX)) -P cmake/TesmoInstallFolders.cmake)

## uninstall-rebind: removes what the last make install-rebind installed, and the folders it made
uninstall-rebind:
	$(call step,$(HOST_TOOLS_BUILD_DIR)/make-uninstall.log,uninstall,what $(HOST_TOOLS_BUILD_DIR)/install_manifest.txt lists,\
	  cmake -DMANIFEST=$(HOST_TOOLS_BUILD_DIR)/install_manifest.txt -DFOLDERS=$(HOST_TOOLS_BUILD_DIR)/install_folders.txt \
	  -P cmake/TesmoUninstall.cmake)

# Not part of test: the benchmark under Wine, then on the host (preset
# host-release); prints the tables and writes the plots into
# $(BUILD_DIR)/bench-results/ and build/host-release/bench-results/.
## bench: the benchmarks, with their tables and plots (BENCH_ARGS go to the benchmark, e.g. --quick)
bench: build
	$(Q)JOBS=$(JOBS) ./bench/run-bench $(BUILD_DIR) $(BENCH_ARGS)

# Builds spin_bench and the copies of the module it loads, nothing else.
## bench-spin-count: the benchmark of QueueLock's spin count alone; writes bench/results/spin-count.md
bench-spin-count: configure
	$(call step,$(BUILD_DIR)/make-spin-bench.log,build,spin_bench in $(BUILD_DIR),cmake --build --preset windows -j $(JOBS) --target spin_bench)
	$(Q)./bench/run-spin-count $(BUILD_DIR) --update $(BENCH_ARGS)

## soak: the stress test alone under Wine for SOAK_SECONDS (default 60), with its figures
SOAK_SECONDS ?= 60
soak: build
	$(call run_under_wine,$(BUILD_DIR)/soak.log,$(BUILD_DIR)/bin/stress_tests.exe,TESMO_STRESS_SECONDS=$(SOAK_SECONDS))

# Every schedule of small scenarios, on the module's logic compiled natively
# over the explorer backend (tests/explorer/README.md; preset explorer): the
# runs of tests/explorer/run-suite, in order, stopping at the first that
# fails; each prints its total line. Per-scenario results go to
# $(EXPLORER_BUILD_DIR)/explore.log; each run's output to run-NAME.log there;
# make-runs.txt notes how each ended, for make test's count.
## explore: the schedule explorer alone (build/explorer)
explore: deps-explorer
	@rm -f $(EXPLORER_BUILD_DIR)/make-runs.txt
	$(call preset_tree,explorer,$(EXPLORER_BUILD_DIR),tests/explorer)
	@for run in $$(./tests/explorer/run-suite --names); do \
	  if ./cmake/make-step $(EXPLORER_BUILD_DIR)/run-$$run.log explore $$run --show '^total:' -- \
	      ./tests/explorer/run-suite $(EXPLORER_BUILD_DIR) $(JOBS) $$run; then \
	    echo "$$run passed" >> $(EXPLORER_BUILD_DIR)/make-runs.txt; \
	  else echo "$$run failed" >> $(EXPLORER_BUILD_DIR)/make-runs.txt; exit 1; fi; \
	done

## format: formats every C and C++ file as .clang-format says (cmake/format); make test fails on one that strays
format: deps-format
	$(Q)./cmake/format

## lint: shellcheck on every shell script and pyflakes on every Python file (cmake/lint)
lint: deps-lint
	$(Q)./cmake/lint

## clean: removes build/: every tree, with its Wine prefix
clean:
	rm -rf build

# Every fuzz target of the fuzz preset (build/fuzz, Debian's clang) for
# SECONDS each, from the corpus the build makes; per target the runs, the
# runs per second, the coverage in edges and the findings, kept in
# build/fuzz/fuzz-findings/. make test runs each target a few seconds over
# its corpus (the fuzz preset's tests).
FUZZ_BUILD_DIR := build/fuzz
## SECONDS=N: how long make fuzz runs each target (default 60)
SECONDS ?= 60
## fuzz: every fuzz target of tesmo-rebind's readers for SECONDS each (build/fuzz); fails on a finding
fuzz: deps-fuzz
	$(call step,$(FUZZ_BUILD_DIR)/make-configure.log,configure,$(FUZZ_BUILD_DIR) (preset fuzz),cmake --preset fuzz -B $(FUZZ_BUILD_DIR))
	$(call step,$(FUZZ_BUILD_DIR)/make-build.log,build,$(FUZZ_BUILD_DIR),cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS))
	$(Q)./tests/fuzz/run-fuzz $(FUZZ_BUILD_DIR) $(SECONDS)
