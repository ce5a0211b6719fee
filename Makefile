# Two entry points for a fresh Debian 12 machine: `make run` and `make test`.
PRESET ?= debug
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test bench clean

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

clean:
	@rm -rf build
