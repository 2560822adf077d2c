# The two commands of the README: `make run` and `make test`. Both install what is missing first.
# `make sanitize`: the suite under AddressSanitizer and UndefinedBehaviorSanitizer (README, developers).
# `make fuzz`: every fuzz target for FUZZ_SECONDS under libFuzzer (fuzz/README.md).
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
SANITIZE_DIR ?= build-sanitize
SANITIZE_JOBS ?= $(JOBS)
FUZZ_DIR ?= build-fuzz
FUZZ_JOBS ?= $(JOBS)
FUZZ_SECONDS ?= 60

.PHONY: deps configure build run test sanitize fuzz bench clean

deps:
	@bash tools/install_deps.sh deps/debian.txt tools/gltf_check

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS); fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@bash tools/run_player.sh $(BUILD_DIR)/emberwell_player $(ARGS)

test: build
	@bash tools/run_tests.sh $(BUILD_DIR) $(JOBS)

sanitize: deps
	@bash tools/sanitize.sh $(SANITIZE_DIR) $(SANITIZE_JOBS)

fuzz: deps
	@bash tools/install_deps.sh deps/fuzz.txt
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash tools/fuzz.sh $(FUZZ_DIR) $(FUZZ_JOBS)

bench: build
	@for b in $(BUILD_DIR)/bench_*; do echo "== $$b"; \
	  if [ -n "$$DISPLAY" ]; then $$b --benchmark_min_time=0.2; \
	  else xvfb-run -a -s "-screen 0 1920x1080x24" $$b --benchmark_min_time=0.2; fi; done

clean:
	rm -rf $(BUILD_DIR)
