# Thin front end to CMake. `make demo` and `make test` install whatever the
# build needs on a Debian machine first.
BUILD_DIR ?= build/windows
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
WINE_PREFIX := $(abspath $(BUILD_DIR))/wineprefix

.PHONY: all deps configure build demo test soak clean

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

# The stress test alone, for SOAK_SECONDS; it prints its figures.
SOAK_SECONDS ?= 60
soak: build
	./cmake/wine-session start $(WINE_PREFIX)
	TESMO_STRESS_SECONDS=$(SOAK_SECONDS) ./cmake/wine-run $(WINE_PREFIX) $(BUILD_DIR)/bin/stress_tests.exe > $(BUILD_DIR)/soak.log 2>&1; \
	  status=$$?; ./cmake/wine-session stop $(WINE_PREFIX); cat $(BUILD_DIR)/soak.log; exit $$status

clean:
	rm -rf build
