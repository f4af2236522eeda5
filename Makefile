# The two everyday commands: `make run` and `make test`.
BUILD    ?= build
SANITIZE ?= build-sanitize
FUZZ     ?= build-fuzz
MPI_BUILD ?= build-mpi
FUZZ_TIME ?= 60
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
EXAMPLE  ?= double-slit
# How make run steps the example: the adaptive mode, with which every shipped
# example passes the energy check (MODE= runs the fixed step of input.txt).
DEFAULT_MODE := --adaptive 1e-10
MODE     ?= $(DEFAULT_MODE)

.PHONY: all deps configure build install python run plot test test-long sanitize fuzz fuzz-python bench mpi mpi-test clean

all: build

# Beyond the compiler, CMake and GoogleTest that the machine has, the build
# needs xxHash (Debian libxxhash-dev), toml++ (libtomlplusplus-dev) and
# Random123 (librandom123-dev); run as root with apt-get at hand, this
# installs the ones that are missing. MPI and HDF5 stay optional.
DEPS_HEADERS := xxhash.h:libxxhash-dev toml++/toml.h:libtomlplusplus-dev Random123/philox.h:librandom123-dev
deps:
	@missing=; for d in $(DEPS_HEADERS); do \
	  h=$${d%%:*}; pkg=$${d#*:}; \
	  [ -e /usr/include/$$h ] || [ -e /usr/local/include/$$h ] || missing="$$missing $$pkg"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
	    echo "Installing$$missing (checkpoint digests, setup files, sampled beams)"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else \
	    echo "slitbeam needs the packages$$missing (apt-get install$$missing)" >&2; \
	    exit 1; \
	  fi; \
	fi

# CMAKE_FLAGS: more settings for the plain build (CI: -DSLITBEAM_REQUIRE_PARAVIEW=ON).
configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Installs the program, the library, its header and its CMake package
# (PREFIX=DIR: under DIR instead of CMake's default prefix).
install: build
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

# The Python module in the build tree (pybind11: Debian pybind11-dev and
# python3-pybind11), for PYTHONPATH=$(BUILD)/python; docs/python.md installs
# it with pip.
# The module is built for one interpreter, the one CMake takes:
# /usr/bin/python3 (Debian's), or -DPython3_EXECUTABLE=... in CMAKE_FLAGS; it
# imports only there, with numpy. Any other python3 installs it with pip.
PYTHON_OF_BUILD = $$(sed -n 's/^_Python3_EXECUTABLE:INTERNAL=//p' $(BUILD)/CMakeCache.txt)
python: configure
	@grep -q '^SLITBEAM_WITH_PYTHON:INTERNAL=ON' $(BUILD)/CMakeCache.txt || { \
	  py=$(PYTHON_OF_BUILD); \
	  echo "make python builds the module for $${py:-/usr/bin/python3, which is missing}: it needs pybind11 and that interpreter's headers (apt-get install python3 python3-dev python3-numpy pybind11-dev python3-pybind11); for another python3: python3 -m pip install ./python (docs/python.md)" >&2; exit 1; }
	cmake --build $(BUILD) -j $(JOBS) --target python
	@py=$(PYTHON_OF_BUILD); \
	echo "The module is in $(BUILD)/python, built for $$py (it imports there only, with numpy): PYTHONPATH=$(BUILD)/python $$py -c 'import slitbeam'"; \
	echo "For another python3: python3 -m pip install ./python (docs/python.md)"

# Runs an example in a fresh working directory build/run/<example>/: its
# input.txt, or the setup file of an example that has one. The run's summary
# (summary.json) is its record: tools/plot titles the pictures with its mode
# and verdict.
# The verdict of a run from its summary $(1): the energy check, and the
# self-check where the summary holds one.
verdict = s=$(1); over=$$(sed -n 's/.*"energy_over_tolerance": *\([0-9]*\).*/\1/p' $$s); \
	tol=$$(sed -n 's/.*"energy_tolerance": *\([^,}]*\).*/\1/p' $$s); \
	check=$$(sed -n 's/.*"self_check": *{[^}]*"verdict": *"\([a-z]*\)".*/\1/p' $$s); \
	if [ "$$over" = 0 ]; then v="energy check passed (no particle beyond $$tol)"; \
	else v="energy check failed ($$over particles beyond $$tol)"; fi; \
	echo "Verdict: $$v$${check:+; self-check $$check}"

EXAMPLE_FILE = $(if $(wildcard examples/$(EXAMPLE)/setup.toml),setup.toml,input.txt)
EXAMPLE_SETUP = $(if $(filter setup.toml,$(EXAMPLE_FILE)),--setup setup.toml)

run: build
	rm -rf $(BUILD)/run/$(EXAMPLE)
	mkdir -p $(BUILD)/run/$(EXAMPLE)
	cp examples/$(EXAMPLE)/$(EXAMPLE_FILE) $(BUILD)/run/$(EXAMPLE)/
	@echo "Running examples/$(EXAMPLE) with slitbeam $(if $(strip $(MODE)),$(MODE) (each particle at its own pace),the fixed step of its $(EXAMPLE_FILE))"
	cd $(BUILD)/run/$(EXAMPLE) && ../../slitbeam $(EXAMPLE_SETUP) --summary summary.json $(MODE)
	@echo
	@echo "Results are in $(BUILD)/run/$(EXAMPLE)/ (output.txt, outscreen.txt, summary.json); mode: $(if $(strip $(MODE)),$(MODE) (make run MODE= for the fixed step),the fixed step of $(EXAMPLE_FILE) (make run without MODE= for $(DEFAULT_MODE)))"
	@$(call verdict,$(BUILD)/run/$(EXAMPLE)/summary.json)

# Runs an example as `make run` does, then draws its pictures with tools/plot.
plot: run
	SLITBEAM=$(abspath $(BUILD))/slitbeam tools/plot $(BUILD)/run/$(EXAMPLE)
	@echo "Pictures are in $(BUILD)/run/$(EXAMPLE)/ (screen.png, beam.png, beam.gif)"

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE long

# The long sweeps (ctest label long): pow15 against std::pow on 10^9 values
# per code path, on up to eight threads.
test-long: build
	ctest --test-dir $(BUILD) --output-on-failure -L long

# The MPI build, build-mpi/slitbeam (Debian packages libopenmpi-dev and
# openmpi-bin), and its tests: every fixture under mpirun on one to four
# processes against one process, the failures every process must end alike
# on, checkpoints under mpirun, and the thread tests once more with the MPI
# binary started without mpirun. (The rest of the suite is the plain build's: some of its tests run
# the program under memory limits that MPI's start-up does not fit in.)
mpi: deps
	cmake -S . -B $(MPI_BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DSLITBEAM_MPI=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
	cmake --build $(MPI_BUILD) -j $(JOBS)

mpi-test: mpi
	OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 \
	  ctest --test-dir $(MPI_BUILD) --output-on-failure -j $(JOBS) -R '^(Description|Fixtures|Positions|ProcessFailures|ProcessCheckpoints|HDF5Results)'

# The whole suite once more under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: deps
	cmake -S . -B $(SANITIZE) -DCMAKE_BUILD_TYPE=Debug -DSLITBEAM_SANITIZE=ON
	cmake --build $(SANITIZE) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SANITIZE) --output-on-failure -j $(JOBS) -LE long

# libFuzzer targets (clang++, every part built with AddressSanitizer and
# UndefinedBehaviorSanitizer): the reader, the layouts, the command line, the
# setup file; each run for FUZZ_TIME seconds from the seeds in
# tests/fuzz/corpus/<target>/; new inputs go to $(FUZZ)/corpus/<target>/, and a
# failing input to $(FUZZ)/artifacts/. Each target's output is in
# $(FUZZ)/<target>.log; its count of runs is printed when it ends.
fuzz: deps
	cmake -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
	  -DSLITBEAM_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build $(FUZZ) -j $(JOBS)
	mkdir -p $(FUZZ)/artifacts
	@failed=; for t in reader layout options setup; do \
	  mkdir -p $(FUZZ)/corpus/$$t; \
	  dict=; [ -f tests/fuzz/$$t.dict ] && dict=-dict=tests/fuzz/$$t.dict; \
	  start=$$(date +%s); \
	  $(FUZZ)/tests/fuzz/fuzz_$$t -max_total_time=$(FUZZ_TIME) -print_final_stats=1 $$dict \
	    -artifact_prefix=$(FUZZ)/artifacts/$$t- $(FUZZ)/corpus/$$t tests/fuzz/corpus/$$t \
	    >$(FUZZ)/$$t.log 2>&1 || { tail -n 60 $(FUZZ)/$$t.log; failed="$$failed $$t"; }; \
	  runs=$$(sed -n 's/^stat::number_of_executed_units: *//p' $(FUZZ)/$$t.log); \
	  echo "fuzz_$$t: $${runs:-no count of} runs in $$(( $$(date +%s) - start )) s"; \
	done; \
	if [ -n "$$failed" ]; then echo "make fuzz: findings in$$failed (inputs in $(FUZZ)/artifacts/)" >&2; exit 1; fi

# The Python fuzz target (tests/fuzz/python_fuzz.py): the module of the
# sanitizer build, with their runtime preloaded into python3, on setup dicts,
# parameter dicts, files, paths and options drawn from bytes, FUZZ_TIME
# seconds from the seeds in tests/fuzz/corpus/python/; inputs with new
# outcomes go to $(SANITIZE)/corpus/python/, those of findings to
# $(SANITIZE)/artifacts/. Allocations above 1 GiB are refused (MemoryError)
# rather than made; leaks are not looked for (python3's own would hide them).
PYFUZZ_ENV = LD_PRELOAD=$$(sed -n 's/^SLITBEAM_SANITIZER_PRELOAD:INTERNAL=//p' $(SANITIZE)/CMakeCache.txt) \
  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=1024 \
  UBSAN_OPTIONS=print_stacktrace=1 PYTHONPATH=$(abspath $(SANITIZE))/python
fuzz-python: deps
	cmake -S . -B $(SANITIZE) -DCMAKE_BUILD_TYPE=Debug -DSLITBEAM_SANITIZE=ON
	@grep -q '^SLITBEAM_WITH_PYTHON:INTERNAL=ON' $(SANITIZE)/CMakeCache.txt || { \
	  echo "make fuzz-python needs the Python module: pybind11 and the headers of python3 (apt-get install python3-dev python3-numpy pybind11-dev python3-pybind11)" >&2; exit 1; }
	cmake --build $(SANITIZE) -j $(JOBS) --target python
	mkdir -p $(SANITIZE)/corpus/python $(SANITIZE)/artifacts
	$(PYFUZZ_ENV) $$(sed -n 's/^_Python3_EXECUTABLE:INTERNAL=//p' $(SANITIZE)/CMakeCache.txt) \
	  tests/fuzz/python_fuzz.py --time $(FUZZ_TIME) --corpus $(SANITIZE)/corpus/python \
	  --artifacts $(SANITIZE)/artifacts tests/fuzz/corpus/python

# Whole-program benchmarks on one thread and on every core (bench/run); the
# ratios of bench/ratios first when that script exists. /usr/bin/time comes
# from the Debian package time.
bench: build
	@if [ -d $(MPI_BUILD) ]; then cmake --build $(MPI_BUILD) -j $(JOBS); fi
	@[ -x /usr/bin/time ] || { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y time; }
	@if [ -e bench/ratios ]; then bench/ratios $(BUILD); fi
	bench/run $(BUILD) $(MPI_BUILD)

clean:
	rm -rf $(BUILD) $(SANITIZE) $(FUZZ) $(MPI_BUILD)
