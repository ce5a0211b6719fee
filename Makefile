# Entry points for a fresh Debian 12 machine: `make run` and `make test`; for the Windows
# program, `make windows` (folder and zip under build/windows) and `make test-windows` (under Wine).
PRESET ?= debug
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)
# Extra cache settings for the configure step, e.g. CONFIGURE_ARGS=-DTARVEL_WERROR=ON (CI).
CONFIGURE_ARGS ?=

WINDOWS_DIR := build/windows

.PHONY: deps configure build run test bench clean lint test-asan test-fuzz windows-deps windows test-windows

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
# preset leaves out CleanupTimer.AFailedPassIsReportedAndTheNextPassStillRuns,
# RtcPeerConnection.DescriptorShortageEndsOnlyTheConnectionsItHits and
# BigRoom.DescriptorsRunningOutEndOnlyThePeersThatCannotBeMade: they use up the file
# descriptors on purpose, and UBSan's type check then needs one it cannot get (it reports every
# object as having a bad type).
test-asan:
	@$(MAKE) --no-print-directory PRESET=asan test

# Each fuzz target for a few seconds, starting from its seed corpus under fuzz/corpus/.
test-fuzz:
	@$(MAKE) --no-print-directory PRESET=fuzz test

windows-deps:
	@scripts/install-windows-deps

windows: windows-deps
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j $(JOBS)
	@scripts/pack-windows $(WINDOWS_DIR)

# Under Wine a test that starts processes (cmd.exe, openssl) now and then fails to start one
# when the machine is loaded, so the windows test preset runs a failed test once more.
# Headless: one Xvfb for the whole run, as the start window's tests open windows. Wine's prefix
# is made fresh under the build folder, inside that X server, and one Wine server with its system
# programs stays up for the whole run (a test program started while a server shuts down can fail
# at once; system programs started by a test would hold ctest's output pipe open).
test-windows: windows
	@rm -rf $(WINDOWS_DIR)/wineprefix
	@WINEPREFIX=$(CURDIR)/$(WINDOWS_DIR)/wineprefix xvfb-run -a -s "-screen 0 1280x1024x24" sh -c ' \
	  scripts/wine-run --wineprefix "$$WINEPREFIX" cmd /c exit && /usr/lib/wine/wineserver64 -w && \
	  /usr/lib/wine/wineserver64 -p && scripts/wine-run --wineprefix "$$WINEPREFIX" cmd /c exit && \
	  ctest --preset windows -j $(JOBS); \
	  status=$$?; /usr/lib/wine/wineserver64 -k; exit $$status'; \
	  status=$$?; \
	  awk '/: Skipped$$/ { getline reason } /^\[  SKIPPED \] [^ ]+ \(/ { print "skipped on Windows: " $$4 ": " reason }' \
	    $(WINDOWS_DIR)/Testing/Temporary/LastTest.log; \
	  exit $$status

clean:
	@rm -rf build
