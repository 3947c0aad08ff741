# SPDX-License-Identifier: GPL-3.0-or-later
# Thin wrappers over CMake; see README.md.
JOBS ?= $(shell nproc)
TEST_BUILD ?= build/test
RUN_BUILD ?= build/release
BENCH_BUILD ?= build/bench

.PHONY: bootstrap test run build clean

bootstrap:
	@scripts/bootstrap

test: bootstrap
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELPFORGE_SANITIZE=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ASAN_OPTIONS=detect_leaks=1 QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

build: bootstrap
	cmake -S . -B $(RUN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELPFORGE_BUILD_TESTS=OFF
	cmake --build $(RUN_BUILD) -j $(JOBS)

# Release build without the tests, then the window.
run: build
	$(RUN_BUILD)/Sources/KelpforgeApp/kelpforge

clean:
	rm -rf build

.PHONY: bench
# Release build of the benchmarks; the sample libraries are made once under $(BENCH_BUILD).
bench: bootstrap
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELPFORGE_BUILD_BENCHMARKS=ON -DKELPFORGE_BUILD_TESTS=OFF -DKELPFORGE_BUILD_APP=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target kelpforge-bench
	$(BENCH_BUILD)/Benchmarks/kelpforge-bench --work $(BENCH_BUILD)

.PHONY: window-bench
# The window's longest stalls with 30,000 samples, offscreen, on the Release build of the app; the
# library is written once under $(BENCH_BUILD).
window-bench: build
	QT_QPA_PLATFORM=offscreen $(RUN_BUILD)/Benchmarks/Window/kelpforge-window-bench --work $(BENCH_BUILD)

.PHONY: fuzz
FUZZ_BUILD ?= build/fuzz
FUZZ_RUNS ?= 10000000
FUZZ_JOBS ?= $(JOBS)
FUZZ_SECONDS ?= 0
# libFuzzer targets built with clang and the sanitizers, each run until it has executed FUZZ_RUNS
# inputs with FUZZ_JOBS workers (FUZZ_SECONDS, when not 0, also bounds each target's time).
fuzz:
	@scripts/bootstrap fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELPFORGE_BUILD_FUZZERS=ON -DCMAKE_CXX_COMPILER=clang++ -DKELPFORGE_BUILD_TESTS=OFF -DKELPFORGE_BUILD_APP=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target kelpforge-fuzzers
	Fuzz/run-fuzzers $(FUZZ_BUILD) $(FUZZ_RUNS) $(FUZZ_JOBS) $(FUZZ_SECONDS)

.PHONY: package
PACKAGE_BUILD ?= build/package
# The .deb: a Release build without tests, CPack's DEB generator, then the package's checks.
package:
	@scripts/bootstrap package
	cmake -S . -B $(PACKAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELPFORGE_BUILD_TESTS=OFF -DKELPFORGE_BUILD_APP=ON -DKELPFORGE_SANITIZE=OFF -DKELPFORGE_BUILD_BENCHMARKS=OFF -DKELPFORGE_BUILD_FUZZERS=OFF
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	rm -f $(PACKAGE_BUILD)/kelpforge_*.deb
	cd $(PACKAGE_BUILD) && cpack -G DEB
	scripts/check-package $(PACKAGE_BUILD)/kelpforge_*.deb

.PHONY: eval-sound fit-sound
LAB_BUILD ?= build/lab
# The sound classifier's held-out figures on Debian's lmms-common and sonic-pi-samples; the
# bootstrap's eval step installs them (make test never needs them).
eval-sound:
	@scripts/bootstrap eval
	cmake -S . -B $(LAB_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELPFORGE_BUILD_TESTS=OFF -DKELPFORGE_BUILD_APP=OFF -DKELPFORGE_BUILD_SOUND_LAB=ON
	cmake --build $(LAB_BUILD) -j $(JOBS) --target kelpforge-soundlab
	scripts/evaluate-sound-classifier $(LAB_BUILD)

# Fits the classifier again and rewrites Sources/KelpforgeCore/Library/SoundModel.txt.
fit-sound:
	@scripts/bootstrap eval
	scripts/fit-sound-classifier --lab $(LAB_BUILD)
