# Thin front over the CMake presets. 'make run' and 'make test' do all the set-up.
JOBS ?= $(shell nproc)

.PHONY: run test bench deps build-release build-test build-tsan format clean

deps:
	@scripts/install-deps

build-release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

build-test: deps
	cmake --preset test
	cmake --build --preset test -j $(JOBS)

# The threaded units' tests with ThreadSanitizer, in a tree of their own.
build-tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)

run: build-release
	@scripts/run-demo build/release

test: build-test build-tsan
	@scripts/run-tests build/test $(JOBS)
	@scripts/run-tests build/tsan $(JOBS)

bench: build-release
	@for b in build/release/bench/*; do [ -x "$$b" ] && [ -f "$$b" ] && "$$b"; done; true

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
