# Two commands do all the set-up on a fresh Debian 12 machine:
#   make run    installs, builds vxdiag alone and runs the demo (gather log and analyze log on
#               the bundled demo cluster)
#   make test   installs, builds everything (tests included), starts the local test services
#               and runs every test; make bench builds everything too, then runs the benchmarks
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test unit bench clean services-start services-stop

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

unit: build
	@cd $(BUILD_DIR) && ctest -j $(JOBS) -L unit --output-on-failure

bench: build
	@bash bench/run $(BUILD_DIR) $(BENCH_ARGS)

clean:
	rm -rf $(BUILD_DIR)
