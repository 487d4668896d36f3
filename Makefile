# The two commands a newcomer needs: `make run` and `make test`.
SHELL := /bin/bash
.PHONY: run test setup build build-linux build-windows test-linux test-windows bench dev clean

setup:
	@bash tools/setup.sh

build-linux: setup
	@cmake --preset linux >/dev/null
	@cmake --build --preset linux

build-windows: setup
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows

build: build-linux build-windows

run: build-linux
	@bash tools/run.sh build/linux

test-linux: build-linux
	@ctest --preset linux

test-windows: build-windows
	@bash tools/with-display.sh ctest --preset windows

test: setup
	@$(MAKE) --no-print-directory test-linux
	@$(MAKE) --no-print-directory test-windows
	@if [ -f tools/test-extra.sh ]; then bash tools/test-extra.sh; fi

bench: setup
	@cmake --preset linux-release >/dev/null
	@cmake --build --preset linux-release
	@bash tools/bench.sh build/linux-release

dev: setup
	@bash tools/dev.sh

clean:
	rm -rf build dist
