# Thin wrappers over CMake + CTest. `make run` and `make test` do all set-up
# (scripts/setup installs the Debian packages) on a fresh Debian machine.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60

.PHONY: setup test-setup configure build build-program compile-separately run test sanitize bench fuzz install deb clean

setup:
	./scripts/setup

test-setup:
	./scripts/setup --test

configure: test-setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVANE_BUILD_TESTS=ON $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only the program: no test dependencies, no test targets.
build-program: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVANE_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target halvane-local

# The library's files compiled one by one (objects only: no link, no tests),
# without unity sources or the precompiled header, either of which can hide a
# missing include behind what a neighbour or the header brought in.
compile-separately: setup
	cmake -S . -B $(BUILD)-separate -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVANE_BUILD_TESTS=OFF \
	  -DHALVANE_UNITY_LIBRARY=OFF -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)-separate -j $(JOBS) --target halvane

# The program, the bridge's sources, the examples and the documents under
# PREFIX (bin/halvane-local, share/halvane-local/...).
PREFIX ?= /usr/local
install: build-program
	cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package of the same files under /usr, in $(BUILD)/.
deb: build-program
	cd $(BUILD) && cpack -G DEB

# The main job: the workbench on the paper example, offline, a batch every 10 s.
# The service prints its address as a JSON line (open it in a browser);
# Ctrl-C (or SIGTERM) stops it once the batch under way has finished. State
# lives in $(RUN_STATE); PORT chooses the loopback port.
RUN_STATE ?= $(BUILD)/run-state
PORT ?= 8765
run: build-program
	@python3 -c "import json,sys; c=json.load(open('examples/paper-v4.json')); c['interval_seconds']=10; json.dump(c, open('$(BUILD)/paper-run.json','w'), ensure_ascii=False)"
	@echo "state directory: $(RUN_STATE) — workbench at http://127.0.0.1:$(PORT)/ — press Ctrl-C to stop"
	./$(BUILD)/halvane-local run --config $(BUILD)/paper-run.json --state-dir $(RUN_STATE) --ui --port $(PORT) --offline

test: build
	./scripts/run-tests $(BUILD) $(JOBS)

# The unit and CLI tests built with the address and undefined-behaviour
# sanitizers (any report fails the run), in a tree of their own.
sanitize: test-setup
	cmake -S . -B $(BUILD)-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVANE_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)-sanitize -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ./scripts/run-tests $(BUILD)-sanitize $(JOBS)

bench: test-setup
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVANE_BUILD_BENCH=ON -DHALVANE_BUILD_TESTS=OFF
	cmake --build $(BUILD)-bench -j $(JOBS)
	@for b in $(BUILD)-bench/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done

fuzz: test-setup
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVANE_BUILD_FUZZ=ON -DHALVANE_BUILD_TESTS=OFF
	cmake --build $(BUILD)-fuzz -j $(JOBS)
	@for f in $(BUILD)-fuzz/*_fuzz; do [ -x "$$f" ] && echo "== $$f" && mkdir -p $(BUILD)-fuzz/corpus-$$(basename $$f) && "$$f" -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 $(BUILD)-fuzz/corpus-$$(basename $$f) || exit 1; done

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize $(BUILD)-bench $(BUILD)-fuzz $(BUILD)-separate
