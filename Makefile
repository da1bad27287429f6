# Thin front over the CMake presets. 'make run' and 'make test' do all the set-up.
JOBS ?= $(shell nproc)

.PHONY: run run-cpu build-demo test bench deps build-release build-test build-tsan format clean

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

# The threaded units' tests with ThreadSanitizer, in a tree of their own.
build-tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)

# Builds what it runs: corvane and the demo (make bench builds the benchmarks). 'make run' plays the demo through
# the renderer layer on the GPU device; 'make run-cpu' runs it on the CPU GS backend.
build-demo: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target corvane demo

run: build-demo
	@scripts/run-demo build/release gpu

run-cpu: build-demo
	@scripts/run-demo build/release cpu

test: build-test build-tsan
	@scripts/run-tests build/test $(JOBS)
	@scripts/run-tests build/tsan $(JOBS)

# Every program under bench/ (the build lists them), each named before its figures.
bench: build-release
	@while read -r b; do echo "== $$(basename "$$b")"; "$$b" || echo "(exit status $$?)"; done \
		< build/release/bench/programs.txt
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS)
	@scripts/run-windows-bench build/windows

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
