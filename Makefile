# The two entry points of a fresh clone: `make demo` and `make test`.
BUILD := build
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: demo test release debug clean fuzz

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

# the fuzz targets, built with clang and libFuzzer, each run FUZZ_SECONDS on
# seeds the build makes, the kept corpus and every regression input
FUZZ_BUILD   := $(BUILD)/fuzz
FUZZ_SECONDS ?= 60
fuzz:
	cmake -S tests/fuzz -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	rm -rf $(FUZZ_BUILD)/seeds && $(FUZZ_BUILD)/mkseeds $(FUZZ_BUILD)/seeds
	set -e; for t in object library text; do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  dict=; [ $$t = object ] && dict=-dict=tests/fuzz/object.dict; \
	  $(FUZZ_BUILD)/fuzz_$$t $$dict -max_total_time=$(FUZZ_SECONDS) -max_len=16384 \
	    -artifact_prefix=$(FUZZ_BUILD)/$$t- $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/seeds/$$t \
	    tests/fuzz/regressions/$$t; \
	done

clean:
	rm -rf $(BUILD)
