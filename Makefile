# Thin front end to CMake. `make demo` and `make test` install whatever the
# build needs on a Debian machine first.
BUILD_DIR ?= build/windows
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
WINE_PREFIX := $(abspath $(BUILD_DIR))/wineprefix

EXPLORER_BUILD_DIR ?= build/explorer
EXPLORER := $(EXPLORER_BUILD_DIR)/keyed_event_explorer

.PHONY: all deps configure build demo test explore clean

all: build

deps:
	./cmake/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

demo: build
	./cmake/wine-session start $(WINE_PREFIX)
	./cmake/wine-run $(WINE_PREFIX) $(BUILD_DIR)/bin/keyed_lock_demo.exe > $(BUILD_DIR)/demo.log 2>&1; \
	  status=$$?; ./cmake/wine-session stop $(WINE_PREFIX); cat $(BUILD_DIR)/demo.log; exit $$status

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) explore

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
