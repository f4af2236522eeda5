# The two everyday commands: `make run` and `make test`.
BUILD    ?= build
SANITIZE ?= build-sanitize
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
EXAMPLE  ?= double-slit

.PHONY: all configure build run test sanitize bench clean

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

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The whole suite once more under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	cmake -S . -B $(SANITIZE) -DCMAKE_BUILD_TYPE=Debug -DSLITBEAM_SANITIZE=ON
	cmake --build $(SANITIZE) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SANITIZE) --output-on-failure -j $(JOBS)

# Whole-program benchmarks on one thread and on every core (bench/run); the
# ratios of bench/ratios first when that script exists. /usr/bin/time comes
# from the Debian package time.
bench: build
	@[ -x /usr/bin/time ] || { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y time; }
	@if [ -e bench/ratios ]; then bench/ratios $(BUILD); fi
	bench/run $(BUILD)

clean:
	rm -rf $(BUILD) $(SANITIZE)
