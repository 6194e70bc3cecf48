# The two entry points for a fresh machine:
#   make demo   installs what building and running need, builds what the demo runs, and renders demo.exr
#   make test   installs that and the test machinery, builds, and runs every test
# JOBS=N sets the parallel jobs of every build and test run (every core by default).
.PHONY: demo test build configure deps test-deps clean

JOBS ?= $(shell nproc)

deps:
	scripts/install-deps

test-deps:
	scripts/install-deps --tests

configure: test-deps
	cmake -S . -B build -G Ninja -DBUILD_TESTING=ON

build: configure
	cmake --build build -j $(JOBS)

# Only wzrender and the plug-in, with the libraries they load (their
# dependencies): no tests, benchmarks or display server. A build folder the
# demo makes leaves tests, benchmarks and fuzzers out, so that configuring
# needs no test packages; one configured already keeps its settings.
demo: deps
	test -f build/CMakeCache.txt || cmake -S . -B build -G Ninja -DBUILD_TESTING=OFF
	cmake --build build -j $(JOBS) --target wzrender wzDisplay
	scripts/demo

test:
	JOBS=$(JOBS) scripts/run-tests

clean:
	rm -rf build build-asan build-tsan
