# The two entry points for a fresh machine:
#   make demo   installs what is needed, builds, and renders demo.exr
#   make test   installs what is needed, builds, and runs every test
.PHONY: demo test build deps clean

JOBS ?= $(shell nproc)

deps:
	scripts/install-deps

build: deps
	cmake -S . -B build -G Ninja
	cmake --build build -j $(JOBS)

demo: build
	scripts/demo

test:
	scripts/run-tests

clean:
	rm -rf build build-asan build-tsan
