# The two entry points of a fresh clone: `make demo` and `make test`.
# build/ holds the Release tools only; the tests have a tree of their own,
# so neither switches the other's configuration.
BUILD      := build
BUILD_TEST := build-test
JOBS       ?= 2
PREFIX     ?= /usr/local
DESTDIR    ?=

.PHONY: demo test deps release debug install package clean bench fuzz tsan windows demo-windows test-windows

# the benchmark: a Release build of its own, never the sanitizer build
BENCH_BUILD := build-bench
MODULES ?= 300
ROUNDS  ?= 12
RT_ROUNDS ?= 10

release:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKREL_SANITIZE=OFF -DKREL_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS) --target krel mkobj krel_docs krel_hostlib

# what the test build needs, installed when missing (as root) or named
deps:
	bash tools/deps.sh test json package

debug:
	cmake -S . -B $(BUILD_TEST) -DCMAKE_BUILD_TYPE=Debug -DKREL_SANITIZE=ON -DKREL_CHECKED_MEM=ON -DKREL_TESTS=ON
	cmake --build $(BUILD_TEST) -j $(JOBS)

demo: release
	bash examples/demo.sh $(BUILD)

# the label windows marks the tests that need krel.exe: test-windows runs them
test: deps debug
	ctest --test-dir $(BUILD_TEST) --output-on-failure -j $(JOBS) -LE windows

# the tests of sessions on threads of their own, under ThreadSanitizer, in a
# tree of their own
BUILD_TSAN := build-tsan
tsan: deps
	cmake -S . -B $(BUILD_TSAN) -DCMAKE_BUILD_TYPE=Debug -DKREL_SANITIZE=OFF -DKREL_TSAN=ON -DKREL_TESTS=ON
	cmake --build $(BUILD_TSAN) -j $(JOBS) --target krel_tests
	TSAN_OPTIONS=halt_on_error=1 $(BUILD_TSAN)/krel_tests --gtest_filter='Api.*Sessions*'

# krel.exe and mkobj.exe, cross-built with MinGW-w64 and linked statically
BUILD_WIN := build-windows
windows:
	tools/deps.sh windows
	cmake -S . -B $(BUILD_WIN) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release -DKREL_TESTS=OFF
	cmake --build $(BUILD_WIN) -j $(JOBS) --target krel mkobj

demo-windows: windows
	bash examples/demo.sh $(BUILD_WIN)

# the suite cross-built and run under Wine, the end-to-end tests running
# krel.exe; then the Linux krel (build/) against krel.exe (build-windows/).
# Wine runs in a prefix of the test tree's own, with one wineserver kept up
# for the whole run. Wine fails a process start now and then when many run
# side by side: a test that fails is run once more, one that fails twice
# fails.
BUILD_WINTEST := build-windows-test
WINE_ENV = WINEPREFIX=$(abspath $(BUILD_WINTEST))/wineprefix WINEDEBUG=-all
test-windows: release windows
	tools/deps.sh test windows
	cmake -S . -B $(BUILD_WINTEST) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Debug \
	  -DKREL_CHECKED_MEM=ON -DKREL_TESTS=ON
	$(WINE_ENV) cmake --build $(BUILD_WINTEST) -j $(JOBS)
	$(WINE_ENV) tools/wine.sh --server
	$(WINE_ENV) ctest --test-dir $(BUILD_WINTEST) --output-on-failure -j $(JOBS) --repeat until-pass:2
	cmake -S . -B $(BUILD_TEST) -DCMAKE_BUILD_TYPE=Debug -DKREL_SANITIZE=ON -DKREL_CHECKED_MEM=ON -DKREL_TESTS=ON
	cmake --build $(BUILD_TEST) -j $(JOBS) --target krel_crosstests
	$(WINE_ENV) KREL_WINDOWS_BIN=$(abspath $(BUILD_WIN))/krel.exe KREL_WINE=$(abspath tools/wine.sh) \
	  KREL_LINUX_BIN=$(abspath $(BUILD))/krel ctest --test-dir $(BUILD_TEST) --output-on-failure -j $(JOBS) -L windows

install: release
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# the .deb and .tar.gz, from a Release tree of their own whose krel is
# linked dynamically and whose libraries go to the multiarch directory, as
# Debian wants them; and the .zip for Windows from make windows
PACKAGE_BUILD := build-package
package: windows
	bash tools/deps.sh package
	cmake -S . -B $(PACKAGE_BUILD) -DCMAKE_BUILD_TYPE=Release -DKREL_SANITIZE=OFF -DKREL_TESTS=OFF -DKREL_STATIC=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr \
	  -DCMAKE_CXX_FLAGS="-O2 -D_FORTIFY_SOURCE=2 -fstack-protector-strong" -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro,-z,now"
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	cd $(PACKAGE_BUILD) && cpack
	bash tools/winzip.sh $(BUILD_WIN) $(PACKAGE_BUILD)

# MODULES may be a list (MODULES="30 100 300 305"): one corpus and table each
bench:
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DKREL_SANITIZE=OFF -DKREL_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target krel mkobj krelbench krelfloor krelrt
	set -e; for m in $(MODULES); do \
	  rm -rf $(BENCH_BUILD)/run-$$m; \
	  $(BENCH_BUILD)/krelbench $(BENCH_BUILD)/krel $(BENCH_BUILD)/mkobj $(BENCH_BUILD)/run-$$m $$m $(ROUNDS); \
	done
	rm -rf $(BENCH_BUILD)/run-rt
	$(BENCH_BUILD)/krelrt $(BENCH_BUILD)/krel $(BENCH_BUILD)/mkobj $(BENCH_BUILD)/run-rt $(RT_ROUNDS)

# the fuzz targets, built with clang and libFuzzer, each run FUZZ_SECONDS on
# seeds the build makes, the kept corpus and every regression input
FUZZ_BUILD   := build-fuzz
FUZZ_SECONDS ?= 60
fuzz:
	cmake -S tests/fuzz -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	rm -rf $(FUZZ_BUILD)/seeds && $(FUZZ_BUILD)/mkseeds $(FUZZ_BUILD)/seeds
	set -e; for t in object library text rule api; do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  dict=; [ $$t = object ] && dict=-dict=tests/fuzz/object.dict; \
	  len=16384; [ $$t = rule ] && len=262144; \
	  $(FUZZ_BUILD)/fuzz_$$t $$dict -max_total_time=$(FUZZ_SECONDS) -max_len=$$len \
	    -artifact_prefix=$(FUZZ_BUILD)/$$t- $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/seeds/$$t \
	    tests/fuzz/regressions/$$t; \
	done

clean:
	rm -rf $(BUILD) $(BUILD_TEST) $(BUILD_TSAN) $(BENCH_BUILD) $(FUZZ_BUILD) $(BUILD_WIN) $(BUILD_WINTEST) $(PACKAGE_BUILD)
