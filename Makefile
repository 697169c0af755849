# Everything a fresh Debian machine needs: `make demo` and `make test`.
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan

.PHONY: all setup configure programs build build-asan build-tsan test-tsan build-fuzz fuzz demo test test-fast lint lint-python lint-format format install clean

# WERROR=ON makes every compiler warning an error; the test targets set it. Left
# empty, a build folder keeps the setting it was configured with (off when new).
WERROR ?=
CMAKE_WERROR = $(if $(WERROR),-DCORVEX_WERROR=$(WERROR))

all: build

setup:
	@sh scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_WERROR) >/dev/null

# The programs alone (what `make demo` and `make install` need); `build` adds the test suite.
programs: configure
	@cmake --build $(BUILD) -j $(JOBS) --target corvex corvex-candidates

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: setup
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCORVEX_SANITIZE=ON $(CMAKE_WERROR) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

build-tsan: setup
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_TSAN=ON $(CMAKE_WERROR) >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target corvex corvex-candidates corvex_tests

# The tests that run corvex's own threads (the ordered worker pool, the jsam feed, the range scan, the read window,
# the pair stream, the pair and MI stages, every -@ case of the engine and path comparisons) under
# ThreadSanitizer; any report fails the test.
TSAN_TESTS = OrderedWork|Thread|Threads|EngineDiff|CrossPath|PairStage|PairStream|ReadWindow|MiStage|JsamFeed|JsamReference|Signals
test-tsan: WERROR = ON
test-tsan: build-tsan
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

build-fuzz: setup
	@CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCORVEX_FUZZ=ON $(CMAKE_WERROR) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $$(ls tests/fuzz/*_fuzz.cpp | sed 's#.*/\(.*\)_fuzz.cpp#\1_fuzzer#')

# Each fuzz target for a bounded time (FUZZ_SECONDS, default 20).
fuzz: build-fuzz
	@sh scripts/fuzz.sh $(FUZZ_BUILD)

# The test suite twice: a normal build, then one under ASan and UBSan; the
# threaded tests under ThreadSanitizer; then every fuzz target for a bounded
# time; then clang-tidy. Warnings are errors in every build.
test: WERROR = ON
test: build build-asan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory test-tsan WERROR=$(WERROR)
	$(MAKE) --no-print-directory fuzz WERROR=$(WERROR)
	$(MAKE) --no-print-directory lint WERROR=$(WERROR)

test-fast: WERROR = ON
test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# clang-tidy with the checks of .clang-tidy over every source and test file of
# the build's compile_commands.json; any finding fails. Shows the findings
# only (the whole output is kept in BUILD/lint.log). Before it, lint-python
# and lint-format.
lint: build lint-python lint-format
	@run-clang-tidy -p $(BUILD) -j $(JOBS) -quiet '$(CURDIR)/(src|corvex-candidates|tests)/' >$(BUILD)/lint.log 2>&1; status=$$?; \
	grep -v -e '^clang-tidy' -e ' warnings\? generated\.$$' -e '^Suppressed' -e '^Use -header-filter' $(BUILD)/lint.log; \
	if [ $$status = 0 ]; then echo "lint: no findings"; else echo "lint: findings above (or see $(BUILD)/lint.log)"; fi; \
	exit $$status

# Every C++ file of the tree in the house format (.clang-format); a file that
# clang-format would change fails, and `make format` rewrites them.
CXX_FILES = $(sort $(shell find src corvex-candidates tests bench -name '*.cpp' -o -name '*.hpp' -o -name '*.h'))
lint-format: setup
	@mkdir -p $(BUILD); clang-format --dry-run --Werror $(CXX_FILES) 2>$(BUILD)/format.log || \
	  { grep -o '^[^:]*:[0-9]*' $(BUILD)/format.log | sort -u | head -20; echo "lint-format: files above differ from .clang-format (make format)"; exit 1; }; \
	echo "lint-format: no findings"
format:
	@clang-format -i $(CXX_FILES)

# pyflakes, then mypy (mypy.ini), over every Python file of the tree; any
# finding fails. Debian's /usr/bin/python3, which has numpy, scipy and pysam.
PYTHON_FILES = $(sort $(shell find scripts workflow bench tests -name '*.py')) scripts/corvex-report
lint-python: setup
	@mkdir -p $(BUILD); pyflakes3 $(PYTHON_FILES) || { echo "lint-python: findings above (pyflakes)"; exit 1; }; \
	/usr/bin/python3 -m mypy --cache-dir $(BUILD)/mypy-cache $(PYTHON_FILES) >$(BUILD)/mypy.log 2>&1 \
	  || { cat $(BUILD)/mypy.log; echo "lint-python: findings above (mypy)"; exit 1; }; \
	echo "lint-python: no findings"

PREFIX ?= /usr/local
install: programs
	@cmake --install $(BUILD) --prefix $(PREFIX)

demo: programs
	@sh scripts/run_demo.sh $(abspath $(BUILD))/corvex

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
