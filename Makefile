# Vyn Desktop: thin wrapper over CMake + Ninja (+ ccache).
ROOT := $(CURDIR)
export CCACHE_BASEDIR := $(ROOT)
export CCACHE_NOHASHDIR := true
export CCACHE_MAXSIZE ?= 5G
JOBS ?= 2

BUILD_DIR ?= build
TEST_DIR ?= build-test
BENCH_DIR ?= build-bench
FUZZ_DIR ?= build-fuzz
TSAN_DIR ?= build-tsan

CMAKE_GEN := -G Ninja
FUZZ_SECONDS ?= 30

.PHONY: setup build package test test-cpp test-tsan run bench fuzz clean

setup:
	@bash scripts/setup

build: setup
	cmake -S . -B $(BUILD_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYN_TESTS=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The .deb (CPack) from the RelWithDebInfo build, left in $(BUILD_DIR)/, then its check: unpacked
# into a throwaway root, its files and dependencies, and the unpacked program started.
package: build
	rm -f $(BUILD_DIR)/vyn-desktop_*.deb
	cd $(BUILD_DIR) && cpack -G DEB
	bash tests/package/run-package-test $(BUILD_DIR)

# Sanitizer build of everything, then every test suite.
test: setup
	cmake -S . -B $(TEST_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVYN_SANITIZE=ON -DVYN_TESTS=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	bash scripts/run-tests $(TEST_DIR)

# The concurrency-heavy suites under ThreadSanitizer. tests/tsan.supp names the uninstrumented
# libraries (GLib, GTK, WebKit…) whose own threads' reports are not about our code.
test-tsan: setup
	cmake -S . -B $(TSAN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVYN_TSAN=ON -DVYN_TESTS=ON
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && TSAN_OPTIONS="suppressions=$(ROOT)/tests/tsan.supp $(TSAN_OPTIONS)" \
		ctest --output-on-failure -j $(JOBS) $(if $(T),-R $(T),)

run: build
	bash scripts/run $(BUILD_DIR) $(ARGS)

bench: setup
	cmake -S . -B $(BENCH_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVYN_TESTS=OFF -DVYN_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	bash scripts/run-benches $(BENCH_DIR)

fuzz: setup
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVYN_TESTS=OFF -DVYN_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	bash scripts/run-fuzzers $(FUZZ_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(TEST_DIR) $(BENCH_DIR) $(FUZZ_DIR) $(TSAN_DIR)
