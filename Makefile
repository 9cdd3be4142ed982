# Two commands on a fresh machine: `make run` and `make test`. Each installs what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test deps ui-deps ui sing-box configure build unit-test bench fuzz install-helper uninstall-helper clean

run: build
	scripts/run-dev.sh

test: build
	scripts/run-tests.sh

deps:
	scripts/install-deps.sh

ui-deps: deps
	@if [ ! -d ui/node_modules ] || [ ui/package-lock.json -nt ui/node_modules/.package-lock.json ]; then \
	  cd ui && npm ci --no-audit --no-fund; fi

ui: ui-deps
	cd ui && npm run build

# The {fetch command}: builds the pinned sing-box into app/binaries/ (cached across clones).
sing-box: deps
	scripts/fetch-sing-box.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: ui sing-box configure
	cmake --build $(BUILD) -j $(JOBS)

unit-test: build
	cd $(BUILD) && ctest --output-on-failure -L unit

bench: build
	scripts/bench.sh

fuzz: build
	scripts/fuzz.sh

clean:
	rm -rf $(BUILD) ui/dist
