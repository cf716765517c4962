# Thin front end to CMake. `make demo` and `make test` install whatever the
# build needs on a Debian machine first.
BUILD_DIR ?= build/windows
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
WINE_PREFIX := $(abspath $(BUILD_DIR))/wineprefix

EXPLORER_BUILD_DIR ?= build/explorer
EXPLORER := $(EXPLORER_BUILD_DIR)/keyed_event_explorer

.PHONY: all deps configure build demo test explore release install dist bench soak clean

all: build

deps:
	./cmake/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-i686-w64-mingw32.cmake -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

demo: build
	./cmake/wine-session start $(WINE_PREFIX)
	./cmake/wine-run $(WINE_PREFIX) $(BUILD_DIR)/bin/keyed_lock_demo.exe > $(BUILD_DIR)/demo.log 2>&1; \
	  status=$$?; ./cmake/wine-session stop $(WINE_PREFIX); cat $(BUILD_DIR)/demo.log; exit $$status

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
	cmake --build $(RELEASE_BUILD_DIR) --target tesmo -j $(JOBS)

# cmake --install; PREFIX=... to choose where (default: $(RELEASE_BUILD_DIR)/install).
install: release
	cmake --install $(RELEASE_BUILD_DIR) $(if $(PREFIX),--prefix $(PREFIX))

# $(RELEASE_BUILD_DIR)/tesmo-<version>-win32.zip: the installed tree, zipped.
dist: release
	cmake --build $(RELEASE_BUILD_DIR) --target dist

# Not part of test: the benchmark under Wine, then on the host (preset
# host-release); prints the tables and writes the plots into
# $(BUILD_DIR)/bench-results/ and build/host-release/bench-results/.
# BENCH_ARGS go to the benchmark (e.g. --quick).
bench: build
	./bench/run-bench $(BUILD_DIR) $(BENCH_ARGS)

# The stress test alone, for SOAK_SECONDS; it prints its figures.
SOAK_SECONDS ?= 60
soak: build
	./cmake/wine-session start $(WINE_PREFIX)
	TESMO_STRESS_SECONDS=$(SOAK_SECONDS) ./cmake/wine-run $(WINE_PREFIX) $(BUILD_DIR)/bin/stress_tests.exe > $(BUILD_DIR)/soak.log 2>&1; \
	  status=$$?; ./cmake/wine-session stop $(WINE_PREFIX); cat $(BUILD_DIR)/soak.log; exit $$status

# Every schedule of small scenarios, on the module's logic compiled natively
# over the explorer backend (tests/explorer/README.md). Per-scenario results
# go to $(EXPLORER_BUILD_DIR)/explore.log.
explore: deps
	cmake -S tests/explorer -B $(EXPLORER_BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(EXPLORER_BUILD_DIR) -j $(JOBS)
	$(EXPLORER) --jobs $(JOBS) --log $(EXPLORER_BUILD_DIR)/explore.log
	$(EXPLORER) --jobs $(JOBS) --quiet --every-op --filter '2 threads x 1' --filter nested --filter creation --filter 'wait fails'
	$(EXPLORER) --jobs $(JOBS) --quiet --check-reduction --filter '2 threads x 1' --filter 'wait fails'
	$(EXPLORER) --jobs $(JOBS) --quiet --check-reduction-bound 2 --filter nested --filter creation
	$(EXPLORER)_mutant --counter

clean:
	rm -rf build
