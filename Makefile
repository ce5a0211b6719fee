# Entry points for a fresh Debian 12 machine: `make run` and `make test`; for the Windows
# program, `make windows` (folder and zip under build/windows) and `make test-windows` (under Wine).
PRESET ?= debug
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)

WINDOWS_DIR := build/windows

.PHONY: deps configure build run test bench clean windows-deps windows test-windows

deps:
	@scripts/install-deps

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	@cd $(CURDIR) && $(BUILD_DIR)/src/shell/tarvel

test: build
	@ctest --preset $(PRESET) -j $(JOBS)

bench:
	@$(MAKE) PRESET=release build
	@for b in $$(find build/release/bench -type f -name "bench_*" -perm -u+x); do echo "== $$b"; "$$b"; done; true

windows-deps:
	@scripts/install-windows-deps

windows: windows-deps
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j $(JOBS)
	@scripts/pack-windows $(WINDOWS_DIR)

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
