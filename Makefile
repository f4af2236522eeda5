# The two everyday commands: `make run` and `make test`.
BUILD    ?= build
SANITIZE ?= build-sanitize
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
EXAMPLE  ?= double-slit

.PHONY: all configure build run plot test sanitize clean

all: build

configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Runs an example in a fresh working directory build/run/<example>/.
run: build
	rm -rf $(BUILD)/run/$(EXAMPLE)
	mkdir -p $(BUILD)/run/$(EXAMPLE)
	cp examples/$(EXAMPLE)/input.txt $(BUILD)/run/$(EXAMPLE)/
	cd $(BUILD)/run/$(EXAMPLE) && ../../slitbeam
	@echo
	@echo "Results are in $(BUILD)/run/$(EXAMPLE)/ (output.txt, outscreen.txt)"

# Runs an example as `make run` does, then draws its pictures with tools/plot.
plot: run
	SLITBEAM=$(abspath $(BUILD))/slitbeam tools/plot $(BUILD)/run/$(EXAMPLE)
	@echo "Pictures are in $(BUILD)/run/$(EXAMPLE)/ (screen.png, beam.png, beam.gif)"

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The whole suite once more under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	cmake -S . -B $(SANITIZE) -DCMAKE_BUILD_TYPE=Debug -DSLITBEAM_SANITIZE=ON
	cmake --build $(SANITIZE) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SANITIZE) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) $(SANITIZE)
