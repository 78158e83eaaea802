# The two entry points of a fresh clone: `make demo` and `make test`.
# build/ holds the Release tools only; the tests have a tree of their own,
# so neither switches the other's configuration.
BUILD      := build
BUILD_TEST := build-test
JOBS       ?= 2
PREFIX     ?= /usr/local
DESTDIR    ?=

.PHONY: demo test release debug install clean bench

# the benchmark: a Release build of its own, never the sanitizer build
BENCH_BUILD := build-bench
MODULES ?= 300
ROUNDS  ?= 12

release:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKREL_SANITIZE=OFF -DKREL_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS) --target krel mkobj

debug:
	cmake -S . -B $(BUILD_TEST) -DCMAKE_BUILD_TYPE=Debug -DKREL_SANITIZE=ON -DKREL_CHECKED_MEM=ON -DKREL_TESTS=ON
	cmake --build $(BUILD_TEST) -j $(JOBS)

demo: release
	bash examples/demo.sh $(BUILD)

test: debug
	ctest --test-dir $(BUILD_TEST) --output-on-failure -j $(JOBS)

install: release
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

bench:
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DKREL_SANITIZE=OFF -DKREL_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target krel mkobj krelbench
	$(BENCH_BUILD)/krelbench $(BENCH_BUILD)/krel $(BENCH_BUILD)/mkobj $(BENCH_BUILD)/run $(MODULES) $(ROUNDS)

clean:
	rm -rf $(BUILD) $(BUILD_TEST) $(BENCH_BUILD)
