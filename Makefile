# Thin wrappers over CMake + CTest. `make run` and `make test` do all set-up
# (scripts/setup installs the Debian packages) on a fresh Debian machine.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60

.PHONY: setup test-setup configure build build-program run test sanitize bench fuzz clean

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

# Starts something useful offline: checks the paper example and backtests a
# formula strategy on the paper exchange's demo candles.
run: build-program
	./$(BUILD)/halvane-local validate --config examples/paper-v4.json
	./$(BUILD)/halvane-local backtest --strategy examples/strategy-formula.json --source paper --limit 2000 > $(BUILD)/example-backtest.json
	@python3 -c "import json; d=json.load(open('$(BUILD)/example-backtest.json')); print(json.dumps({'metrics': d['metrics'], 'warnings': d['warnings'], 'bars': len(d['curve'])}, ensure_ascii=False))"
	@echo "full result: $(BUILD)/example-backtest.json"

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
	rm -rf $(BUILD) $(BUILD)-sanitize $(BUILD)-bench $(BUILD)-fuzz
