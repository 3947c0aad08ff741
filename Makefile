# Thin wrappers over CMake; see README.md.
JOBS ?= $(shell nproc)
TEST_BUILD ?= build/test
RUN_BUILD ?= build/release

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

clean:
	rm -rf build
