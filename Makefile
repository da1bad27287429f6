# Thin front over the CMake presets. 'make run' and 'make test' do all the set-up.
JOBS ?= $(shell nproc)

.PHONY: run test bench deps build-release build-test format clean

deps:
	@scripts/install-deps

build-release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

build-test: deps
	cmake --preset test
	cmake --build --preset test -j $(JOBS)
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS)

run: build-release
	@scripts/run-demo build/release

test: build-test
	@scripts/run-tests build/test $(JOBS)

bench: build-release
	@for b in build/release/bench/*; do [ -x "$$b" ] && [ -f "$$b" ] && "$$b"; done; true
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS)
	@scripts/run-windows-bench build/windows

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
