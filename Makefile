# The build trees: build/release for running, build/test (ASan + UBSan) for the tests,
# build/tsan (ThreadSanitizer) for the tests of the threaded modules.
CC_BIN  := clang-19
CXX_BIN := clang++-19
JOBS    ?= $(shell nproc)
WERROR  ?= OFF
CMAKE_COMMON := -G Ninja -DCMAKE_C_COMPILER=$(CC_BIN) -DCMAKE_CXX_COMPILER=$(CXX_BIN) \
                -DKIVO_WERROR=$(WERROR)

.PHONY: deps release-config release run test-build test test-tsan fuzz-smoke bench model clean

deps:
	./scripts/install-deps

release-config: deps
	cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo

release: release-config
	cmake --build build/release -j $(JOBS)

# Starts the daemon on 127.0.0.1:7700 with the data directory ~/.kivo-daemon; pass more with
# ARGS="--addr 127.0.0.1:7800 --data-dir /tmp/kivo". Builds the executable alone, not the tests.
run: release-config
	cmake --build build/release -j $(JOBS) --target kivo-daemon
	./build/release/kivo-daemon $(ARGS)

test-build: deps
	cmake -S . -B build/test $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DKIVO_SANITIZE=ON
	cmake --build build/test -j $(JOBS)

test: test-build
	cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 300

test-tsan: deps
	cmake -S . -B build/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DKIVO_TSAN=ON
	cmake --build build/tsan --target tsan-tests -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest -L tsan --output-on-failure -j $(JOBS) --timeout 300

# Builds every libFuzzer target (build/fuzz) and runs each for a few seconds on its seed
# corpus; FUZZ_SECONDS sets how long.
FUZZ_SECONDS ?= 5
fuzz-smoke: deps
	cmake -S . -B build/fuzz $(CMAKE_COMMON) -DKIVO_FUZZ=ON -DKIVO_FUZZ_SMOKE_SECONDS=$(FUZZ_SECONDS)
	cmake --build build/fuzz --target fuzz-smoke -j $(JOBS)

# The model-based tests at length, on a RelWithDebInfo test build (build/model), whose daemon
# honours the short KIVO_TEST_* limits. MODEL=sessions (the default) runs SEQUENCES generated
# session sequences (or MODEL_MINUTES of them) from MODEL_SEED (default: the time), MODEL_JOBS at
# once, each distinct fault shrunk for up to MODEL_SHRINK_MINUTES; MODEL=goals runs SEQUENCES
# generated goal sequences (or MODEL_MINUTES of them) from MODEL_SEED, one at a time, each
# failing one printed with its seed and shrunk.
MODEL ?= sessions
SEQUENCES ?= 200
MODEL_MINUTES ?= 0
MODEL_JOBS ?= 4
MODEL_SEED ?=
MODEL_SHRINK_MINUTES ?= 10
model: deps
	cmake -S . -B build/model $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_TEST_BUILD=ON
	cmake --build build/model -j $(JOBS) --target test_model_$(MODEL) kivo-daemon fake_agent converse_agent
	if [ "$(MODEL)" = goals ]; then \
	  KIVO_MODEL_SEQUENCES=$(SEQUENCES) KIVO_MODEL_SECONDS=$$(( $(MODEL_MINUTES) * 60 )) \
	    KIVO_MODEL_SEED=$(MODEL_SEED) \
	    build/model/tests/model_goals/test_model_goals --gtest_filter='*.GeneratedSequences'; \
	else \
	  MODEL_SEQUENCES=$(if $(filter 0,$(MODEL_MINUTES)),$(SEQUENCES),0) MODEL_MINUTES=$(MODEL_MINUTES) \
	    MODEL_JOBS=$(MODEL_JOBS) MODEL_SHRINK_MINUTES=$(MODEL_SHRINK_MINUTES) \
	    $(if $(MODEL_SEED),MODEL_SEED=$(MODEL_SEED)) \
	    build/model/tests/model/test_model_sessions --gtest_filter='SessionModel.Explore'; \
	fi

bench: release
	cmake --build build/release --target bench -j $(JOBS)

clean:
	rm -rf build
