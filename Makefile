# make run   builds and starts the server in the foreground
# make test  builds everything and runs the whole test suite
# SANITIZE=thread|address builds into build-$(SANITIZE) with that sanitizer.
SANITIZE ?=
BUILD ?= build$(if $(SANITIZE),-$(SANITIZE))
JOBS ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: all setup configure build test run clean

all: build

setup:
	@scripts/setup

$(BUILD)/CMakeCache.txt: | setup
	cmake -S . -B $(BUILD) -DVANTREL_SANITIZE=$(SANITIZE)

configure: $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600 $(CTEST_ARGS)

run: build
	./$(BUILD)/vantrel-server

clean:
	rm -rf build build-*
