# The two entry points of a fresh clone: `make demo` and `make test`.
BUILD := build
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: demo test release debug clean bench

# the benchmark: a Release build of its own, never the sanitizer build
BENCH_BUILD := build-bench
MODULES ?= 300
ROUNDS  ?= 11

release:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKREL_SANITIZE=OFF
	cmake --build $(BUILD) -j $(JOBS)

debug:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Debug -DKREL_SANITIZE=ON
	cmake --build $(BUILD) -j $(JOBS)

demo: release
	bash examples/demo.sh $(BUILD)

test: debug
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench:
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DKREL_SANITIZE=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target krel mkobj krelbench
	$(BENCH_BUILD)/krelbench $(BENCH_BUILD)/krel $(BENCH_BUILD)/mkobj $(BENCH_BUILD)/run $(MODULES) $(ROUNDS)

clean:
	rm -rf $(BUILD) $(BENCH_BUILD)
