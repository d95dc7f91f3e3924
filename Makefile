# Set-up and everyday commands. Everything builds with CMake + Ninja into build/.
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30

.PHONY: deps build run test bench fuzz format configure

deps:
	scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

configure: $(BUILD_DIR)/build.ninja

build: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Starts the server from the repository root on its defaults (port 1423).
run: build
	scripts/run $(BUILD_DIR)/marrow-kb $(ARGS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: build
	scripts/bench $(BUILD_DIR)

fuzz: deps
	scripts/fuzz $(FUZZ_SECONDS)

format:
	find src tests bench fuzz -name '*.cc' -o -name '*.h' | xargs clang-format-14 -i
