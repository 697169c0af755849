# Everything a fresh Debian machine needs: `make demo` and `make test`.
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz

.PHONY: all setup build build-asan build-fuzz fuzz demo test test-fast install clean

all: build

setup:
	@sh scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: setup
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCORVEX_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

build-fuzz: setup
	@CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCORVEX_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $$(ls tests/fuzz/*_fuzz.cpp | sed 's#.*/\(.*\)_fuzz.cpp#\1_fuzzer#')

# Each fuzz target for a bounded time (FUZZ_SECONDS, default 20).
fuzz: build-fuzz
	@sh scripts/fuzz.sh $(FUZZ_BUILD)

# The test suite twice: a normal build, then one under ASan and UBSan; then
# every fuzz target for a bounded time.
test: build build-asan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory fuzz

test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

PREFIX ?= /usr/local
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

demo: build
	@sh scripts/run_demo.sh $(abspath $(BUILD))/corvex

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
