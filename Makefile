# Entry points for people and CI. Every target installs what it needs first.
BUILD_DIR ?= build
SAN_BUILD_DIR ?= build-sanitize
RELEASE_BUILD_DIR ?= build-release
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifdef CI
CMAKE_FLAGS += -DSTAFFSYNC_WERROR=ON
endif
FUZZ_SECONDS ?= 60

.PHONY: all deps build test test-release test-sanitize valgrind demo bench fuzz package clean

all: build

deps:
	scripts/install-deps

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# A Release (-O3) build with warnings as errors, and its unit tests: the
# optimizer finds warnings (-Wrestrict, -Wmaybe-uninitialized) that other
# builds do not.
test-release: deps
	cmake -S . -B $(RELEASE_BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DSTAFFSYNC_WERROR=ON -DSTAFFSYNC_BENCH=OFF
	cmake --build $(RELEASE_BUILD_DIR) -j $(JOBS)
	ctest --test-dir $(RELEASE_BUILD_DIR) --output-on-failure -j $(JOBS) -L unit

# The same suite, unit and end-to-end, on an ASan+UBSan (and LeakSanitizer) build.
test-sanitize: deps
	cmake -S . -B $(SAN_BUILD_DIR) -DCMAKE_BUILD_TYPE=Debug -DSTAFFSYNC_SANITIZE=ON -DSTAFFSYNC_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(SAN_BUILD_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SAN_BUILD_DIR) --output-on-failure -j $(JOBS)

# One full daily run (hires, groups, a deactivation, welcome mails) under
# valgrind's memcheck: no error and no definite leak allowed.
valgrind: build
	scripts/valgrind-run $(BUILD_DIR)/staffsync

demo: build
	scripts/demo $(BUILD_DIR)/staffsync

bench: build
	bench/run $(BUILD_DIR)

fuzz: deps
	fuzz/run $(FUZZ_SECONDS)

package: build
	cd $(BUILD_DIR) && cpack -G DEB

clean:
	rm -rf $(BUILD_DIR) $(SAN_BUILD_DIR) $(RELEASE_BUILD_DIR) build-fuzz
