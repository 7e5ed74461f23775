# One entry point for building and testing quendralsql.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_JOBS ?= 1
CMAKE_FLAGS ?=
# SANITIZE=1: AddressSanitizer and UndefinedBehaviorSanitizer; SANITIZE=thread: ThreadSanitizer.
# The sanitizer flag is a variable of its own, so that CMAKE_FLAGS given on the command line
# (which replace the makefile's value) keep it.
SANITIZE_FLAGS := -DQSQL_SANITIZE=OFF
ifeq ($(SANITIZE),1)
  BUILD := build-asan
  SANITIZE_FLAGS := -DQSQL_SANITIZE=ON
endif
ifeq ($(SANITIZE),thread)
  BUILD := build-tsan
  SANITIZE_FLAGS := -DQSQL_SANITIZE=thread
endif

.PHONY: all deps configure build demo test fuzz fuzz-build fuzz-smoke bench format clean

all: build

deps:
	@scripts/install-deps

# Configured on every run, so that a build folder always has this run's flags (a folder
# configured before with others would keep them).
configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(SANITIZE_FLAGS) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The demo builds only what it runs: the library, the test database and the
# example. `make test` and `make bench` build everything.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target quendralsql quendral-testdb quickstart
	@scripts/run-demo $(BUILD)

# The fuzz smoke run comes first so that the test summary closes the output;
# either failing fails `make test`.
test: build
	@rc=0; $(MAKE) --no-print-directory fuzz-smoke || rc=1; \
	scripts/run-tests $(BUILD) $(JOBS) || rc=1; \
	if [[ $$rc -ne 0 ]]; then echo "make test: FAILED (the fuzz smoke run or a test, above)"; fi; \
	exit $$rc

# Every benchmark leaves its JSON in $(BUILD)/bench-results; the run ends with
# one table of the ratios (scripts/bench-table). A failing benchmark fails it.
# It also installs valgrind and PostgreSQL with libpq (bench_ir's instruction
# counts and their peer) and configures again, so that the peer is built.
bench: build
	@scripts/install-deps bench
	@cmake $(BUILD) >/dev/null && cmake --build $(BUILD) -j $(JOBS)
	@mkdir -p $(BUILD)/bench-results
	@rc=0; for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] || continue; \
	  "$$b" --benchmark_out=$(BUILD)/bench-results/$$(basename $$b).json \
	        --benchmark_out_format=json || rc=1; done; \
	scripts/bench-table --all $(BUILD)/bench-results || rc=1; exit $$rc

# The libFuzzer targets, built with clang-16 in build-fuzz: the driver, the
# security library and the test database's readers are compiled once, into the
# same static areas the targets link.
fuzz-build:
	@scripts/install-deps fuzz
	CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja \
	  -DQSQL_FUZZ=ON -DQSQL_TESTS=OFF -DQSQL_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-fuzz -j $(JOBS) --target fuzz_all

# Every target for FUZZ_SECONDS (default 60), FUZZ_JOBS at a time.
fuzz: fuzz-build
	@scripts/run-fuzz build-fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS)

# Every target for a few seconds from its seeds and saved regressions, in a
# fresh corpus, JOBS at a time: what `make test` runs so that the targets keep
# building with clang and their seeds keep passing.
FUZZ_SMOKE_SECONDS ?= 3
fuzz-smoke: fuzz-build
	@rm -rf build-fuzz/smoke && mkdir -p build-fuzz/smoke
	@FUZZ_DIR=build-fuzz/smoke scripts/run-fuzz build-fuzz $(FUZZ_SMOKE_SECONDS) $(JOBS)

format:
	@find quendralsql hostapi platform src testdb tests bench examples fuzz -name '*.cpp' -o -name '*.h' -o -name '*.c' | xargs -r clang-format -i

clean:
	rm -rf build build-asan build-tsan build-fuzz
