# The two entry points of a fresh clone: `make demo` and `make test`.
BUILD := build
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: demo test release debug clean

release:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKREL_SANITIZE=OFF
	cmake --build $(BUILD) -j $(JOBS)

debug:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Debug -DKREL_SANITIZE=ON -DKREL_CHECKED_MEM=ON
	cmake --build $(BUILD) -j $(JOBS)

demo: release
	bash examples/demo.sh $(BUILD)

test: debug
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
