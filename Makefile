# Two commands do all the set-up on a fresh Debian 12 machine:
#   make run    installs, builds vxdiag alone and runs the demo (gather log and analyze log on
#               the bundled demo cluster)
#   make test   installs, builds everything (tests included), starts the local test services
#               and runs every test; make bench builds everything too, then runs the benchmarks
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test test-asan unit bench clean services-start services-stop

all: build

deps:
	@bash scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The demo runs vxdiag and nothing else: no test or benchmark is built for it.
run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target vxdiag
	@bash scripts/demo $(BUILD_DIR)/vxdiag

# The services are stopped whatever the tests' outcome; the tests' status is kept.
test: build
	@bash scripts/services start
	@cd $(BUILD_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 600; rc=$$?; \
	  cd .. && bash scripts/services stop; exit $$rc

# The unit and end-to-end tests once more with AddressSanitizer and
# UndefinedBehaviorSanitizer, in a build directory of their own (a full build
# at -O0, which compiles in a fraction of the time of -O2 and keeps stacks
# whole; see README for its time). Any report fails the test that caused it. Not part of
# `make test`.
ASAN_BUILD_DIR ?= build-asan
ASAN_FLAGS = -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
# Every program the unit and end-to-end tests start, named here so that none is
# missing or left stale (not `all`: the ThreadSanitizer tests cannot be built
# with AddressSanitizer, and the benchmarks are not run).
ASAN_TEST_PROGRAMS = vxdiag zorvane zorvane-server unit_tests e2e_tests io_driver agent_debug_log_driver \
  agent_summary_driver spawn_probe clipboard_driver vxstack_target mcp_test_server termui_probe
test-asan: deps
	@cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVXDIAG_LAZY_LIBS=OFF \
	  "-DCMAKE_C_FLAGS=$(ASAN_FLAGS)" "-DCMAKE_CXX_FLAGS=$(ASAN_FLAGS)" \
	  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG" \
	  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null
	@cmake --build $(ASAN_BUILD_DIR) -j $(JOBS) --target $(ASAN_TEST_PROGRAMS)
	@bash scripts/services start
	@cd $(ASAN_BUILD_DIR) && ASAN_OPTIONS=$${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1} \
	  UBSAN_OPTIONS=$${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
	  ctest -j $(JOBS) -L '^(unit|e2e)$$' --output-on-failure --timeout 1200; rc=$$?; \
	  cd .. && bash scripts/services stop; exit $$rc

unit: build
	@cd $(BUILD_DIR) && ctest -j $(JOBS) -L unit --output-on-failure

bench: build
	@bash bench/run $(BUILD_DIR) $(BENCH_ARGS)

clean:
	rm -rf $(BUILD_DIR)
