# make run   builds the server alone and starts it in the foreground
# make test  builds everything and runs the whole test suite
# make install  installs the programs (stripped), their man pages, the systemd
#            unit and the client library (headers, archive, CMake package,
#            pkg-config file) under PREFIX (default: the configured one,
#            /usr/local); with DESTDIR=DIR, under DIR instead, as for a package
# make package  builds the Debian packages in $(BUILD): vantrel (the programs,
#            their man pages, the unit) and vantrel-dev (the client library)
# SANITIZE=thread|address builds into build-$(SANITIZE) with that sanitizer.
# make thread-safety  builds everything with clang into $(THREAD_SAFETY_BUILD),
#            with its thread-safety analysis of the lock annotations; any finding fails it
# make fuzz  builds the fuzz targets with clang into $(FUZZ_BUILD) and runs each
#            for FUZZ_SECONDS, starting from its seed corpus in tests/fuzz/corpus/
SANITIZE ?=
BUILD ?= build$(if $(SANITIZE),-$(SANITIZE))
JOBS ?= $(shell nproc)
CTEST_ARGS ?=
FUZZ_BUILD ?= build-fuzz
THREAD_SAFETY_BUILD ?= build-thread-safety
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = client_read gateway_relay websocket_read

.PHONY: all setup configure build test run installed-targets install package clean fuzz \
  thread-safety

all: build

setup:
	@scripts/setup

$(BUILD)/CMakeCache.txt: | setup
	cmake -S . -B $(BUILD) -DVANTREL_SANITIZE=$(SANITIZE) -DVANTREL_WERROR=ON

configure: $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600 $(CTEST_ARGS)

# New inputs go to $(FUZZ_BUILD)/corpus, never into the checked-in seeds; a
# crash, leak or wrong frame stops the run with the input in $(FUZZ_BUILD)/artifacts.
# Each target's progress goes to $(FUZZ_BUILD)/fuzz_<target>.log; its tail is shown on failure.
fuzz: | setup
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DVANTREL_FUZZ=ON -DVANTREL_WERROR=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@set -e; for target in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$target $(FUZZ_BUILD)/artifacts; \
	  echo "fuzz: $$target for $(FUZZ_SECONDS) s"; \
	  log=$(FUZZ_BUILD)/fuzz_$$target.log; \
	  if ! $(FUZZ_BUILD)/tests/fuzz/fuzz_$$target -max_total_time=$(FUZZ_SECONDS) -max_len=65536 \
	    -timeout=30 -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/artifacts/$$target- \
	    $(FUZZ_BUILD)/corpus/$$target tests/fuzz/corpus/$$target >$$log 2>&1; then \
	    tail -n 60 $$log; exit 1; \
	  fi; \
	  grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' $$log; \
	done

thread-safety: | setup
	cmake -S . -B $(THREAD_SAFETY_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DVANTREL_THREAD_SAFETY=ON \
	  -DVANTREL_WERROR=ON
	cmake --build $(THREAD_SAFETY_BUILD) -j $(JOBS)

run: configure
	cmake --build $(BUILD) -j $(JOBS) --target vantrel-server
	./$(BUILD)/vantrel-server

# What an installation holds, and only that, is built first.
INSTALLED_TARGETS = vantrel-server vantrel-client vantrel_client vantrel-man
PREFIX ?=

installed-targets: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(INSTALLED_TARGETS)

# The build keeps its debugging information; what is installed goes without it.
install: installed-targets
	cmake --install $(BUILD) --strip $(if $(PREFIX),--prefix $(PREFIX))

# CPack packages what is built, stripped too; it builds nothing itself.
package: installed-targets
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf build build-*
