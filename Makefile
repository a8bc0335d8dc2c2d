# Two commands do all the set-up on a fresh Debian 12 machine:
#   make run    installs, builds and runs the demo (gather log on the bundled demo cluster)
#   make test   installs, builds, starts the local test services and runs every test
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build run test unit bench clean services-start services-stop

all: build

deps:
	@bash scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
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
