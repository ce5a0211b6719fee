# Two entry points for a fresh Debian 12 machine: `make run` and `make test`.
PRESET ?= debug
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)
# Extra cache settings for the configure step, e.g. CONFIGURE_ARGS=-DTARVEL_WERROR=ON (CI).
CONFIGURE_ARGS ?=

.PHONY: deps configure build run test bench clean lint test-asan test-fuzz

deps:
	@scripts/install-deps

configure: deps
	@cmake --preset $(PRESET) $(CONFIGURE_ARGS) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	@cd $(CURDIR) && $(BUILD_DIR)/src/shell/tarvel

test: build
	@ctest --preset $(PRESET) -j $(JOBS)

bench:
	@$(MAKE) PRESET=release build
	@for b in $$(find build/release/bench -type f -name "bench_*" -perm -u+x); do echo "== $$b"; "$$b"; done; true

# clang-tidy (.clang-tidy) over src/ in the debug build's compile_commands.json, and the
# layering check. Builds the debug preset first: the generated headers must exist.
lint:
	@$(MAKE) --no-print-directory PRESET=debug build
	@cmake -P cmake/check_layers.cmake
	@run-clang-tidy -quiet -j $(JOBS) -p build/debug '$(CURDIR)/src/' >build/debug/clang-tidy.log 2>&1; \
	  rc=$$?; grep -E '(warning|error):' build/debug/clang-tidy.log | sort -u; \
	  [ $$rc -eq 0 ] || { echo "lint: clang-tidy found faults (build/debug/clang-tidy.log)"; exit 1; }

# The whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer. The asan test
# preset leaves out CleanupTimer.AFailedPassIsReportedAndTheNextPassStillRuns: it uses up the
# file descriptors on purpose, and UBSan's type check then needs one it cannot get (it reports
# every object as having a bad type).
test-asan:
	@$(MAKE) --no-print-directory PRESET=asan test

# Each fuzz target for a few seconds, starting from its seed corpus under fuzz/corpus/.
test-fuzz:
	@$(MAKE) --no-print-directory PRESET=fuzz test

clean:
	@rm -rf build
