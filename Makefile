# The two entry points for a fresh machine:
#   make demo   installs what is needed, builds what the demo runs, and renders demo.exr
#   make test   installs what is needed, builds, and runs every test
.PHONY: demo test build configure deps clean

JOBS ?= $(shell nproc)

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B build -G Ninja

build: configure
	cmake --build build -j $(JOBS)

# Only wzrender and the plug-in, with the libraries they load (their
# dependencies): no tests, benchmarks or display server.
demo: configure
	cmake --build build -j $(JOBS) --target wzrender wzDisplay
	scripts/demo

test:
	scripts/run-tests

clean:
	rm -rf build build-asan build-tsan
