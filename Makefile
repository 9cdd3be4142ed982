# Two commands on a fresh machine: `make run` and `make test`. Each installs what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run demo test bench-bridge bench-helper bench-app bench-tunnel soak soak-app screenshot deps ui-deps ui sing-box curl configure build kivo-vpn-helper unit-test bench fuzz install-helper uninstall-helper clean presets service package

run: build service
	$(if $(NETNS),scripts/run-netns-demo.sh,scripts/run-dev.sh)

# Kivo with a real tunnel inside network namespaces of its own, never in this machine's network
# (root; `make run NETNS=1` is the same): scripts/run-netns-demo.sh.
demo: build service
	scripts/run-netns-demo.sh

test: build service
	scripts/run-tests.sh

deps:
	scripts/install-deps.sh

ui-deps: deps
	@if [ ! -d ui/node_modules ] || [ ui/package-lock.json -nt ui/node_modules/.package-lock.json ]; then \
	  cd ui && npm ci --no-audit --no-fund; fi

# Steps that make files run only when those are older than what they are made from, so that a
# second `make run` or `make demo` with nothing changed goes straight to the window.
UI_INPUTS := $(shell find ui/src ui/public ui/route-preset -type f -not -name '*.test.ts' -not -name '*.test.tsx') \
  $(wildcard ui/index.html ui/vite.config.ts ui/tsconfig.json ui/package.json ui/.env)

ui: ui-deps ui/dist/index.html

ui/dist/index.html: $(UI_INPUTS) ui/node_modules/.package-lock.json
	cd ui && npm run build
	@touch $@

ui/node_modules/.package-lock.json: | ui-deps

# The VPN-service stand-in (tools/service): development builds and the browser tests talk to it.
service: deps
	@if [ ! -d tools/service/node_modules ] || [ tools/service/package-lock.json -nt tools/service/node_modules/.package-lock.json ]; then \
	  cd tools/service && npm ci --no-audit --no-fund; fi
	@$(MAKE) --no-print-directory tools/service/dist/src/main.js

tools/service/dist/src/main.js: $(shell find tools/service/src -type f) $(wildcard tools/service/package.json tools/service/tsconfig.json tools/service/node_modules/.package-lock.json)
	cd tools/service && npm run build
	@touch $@

# The {fetch command}: builds the pinned sing-box into app/binaries/ (cached across clones).
sing-box: deps
	scripts/fetch-sing-box.sh

# The static libcurl kivo-desktop links (HTTP and HTTPS only) into app/binaries/libcurl (cached
# across clones; built again when the distribution's curl changes).
curl: deps
	scripts/fetch-curl.sh

# The {preset sync command}: the route-preset data among the backend's resources, where the
# rule-set copies are made from (resources/route-preset, ignored by git).
presets: resources/route-preset/locales.json

# The copy's locales.json is written last, so it is newer than every source once the copy is whole.
resources/route-preset/locales.json: $(shell find ui/route-preset/locales.json ui/route-preset/rule-sets.json \
    ui/route-preset/domain-lists ui/route-preset/rule-sets -type f)
	rm -rf resources/route-preset
	mkdir -p resources/route-preset
	cp -R ui/route-preset/rule-sets.json ui/route-preset/domain-lists ui/route-preset/rule-sets resources/route-preset/
	cp ui/route-preset/locales.json resources/route-preset/

# Once, or again when flags are given: after that the build reruns CMake itself when a
# CMakeLists.txt changes.
configure: deps curl
	@if [ ! -f $(BUILD)/build.ninja ] || [ -n "$(CMAKE_FLAGS)" ]; then cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS); fi

build: ui sing-box presets configure
	cmake --build $(BUILD) -j $(JOBS)

# The helper alone; Kivo's own "install the helper" (Settings) runs this target too.
kivo-vpn-helper: configure
	cmake --build $(BUILD) --target kivo-vpn-helper

# The {install command}: installs the built helper as a root service with a root-owned copy of
# sing-box (through sudo when not root); uninstall-helper removes both again.
HELPER_SCRIPT = scripts/$(if $(filter Darwin,$(shell uname -s)),macos,linux)/install-vpn-helper.sh
SUDO = $(if $(filter 0,$(shell id -u)),,sudo)

install-helper: kivo-vpn-helper sing-box
	$(SUDO) bash $(HELPER_SCRIPT) --helper "$(abspath $(BUILD))/helper/kivo-vpn-helper"

uninstall-helper:
	$(SUDO) bash $(HELPER_SCRIPT) --uninstall

unit-test: build
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -L unit

bench: build
	scripts/bench.sh

# libFuzzer with sanitizers (build-fuzz/): the protocol's readers, the helper's configuration check
# and the kill switch's table; `make test` runs each for 30 s (tests/suites/fuzz.sh).
fuzz: build
	scripts/fuzz.sh

# get_platform round trips through the real web-view bridge under Xvfb, and start-up to first call.
bench-bridge: build
	scripts/bench-bridge.sh

# Ping exchanges with the real helper (median, 99th percentile) and its idle memory; needs root.
bench-helper: build
	BUILD=$(BUILD) scripts/bench-helper.sh

# The running app under Xvfb, signed in and connected through the real helper to the sing-box
# stand-in: memory, idle CPU shown and hidden, the Logs screen at 5,000 lines a second; needs root.
bench-app: build service
	BUILD=$(BUILD) scripts/bench-app.sh

# The tunnel against sing-box's own proxy path and each TUN or route choice's cost, in the
# real-tunnel namespaces; needs root.
bench-tunnel: build service
	BUILD=$(BUILD) scripts/bench-tunnel.sh

# A thousand connects with nothing left behind: CYCLES connect, request, disconnect cycles through
# the real helper and sing-box in the real-tunnel namespaces (modes, kill switch, drops and helper
# restarts in turn); prints connect times, the helper's descriptors, threads and memory, and any
# leftover; fails when a target is not met. Needs root.
CYCLES ?= 500
soak: build service
	KIVO_SOAK_CYCLES=$(CYCLES) tests/tunnel/run.sh $(BUILD) --gtest_also_run_disabled_tests --gtest_filter=Tunnel.DISABLED_Soak

# The window's own soak: the running app under Xvfb, the Logs screen open, disconnected and
# connected APP_CYCLES times from the tray through the real helper to the sing-box stand-in; prints
# its memory, threads and descriptors every 20 cycles and the bridge's round trip at both ends;
# fails when memory or a count grows. Needs root.
APP_CYCLES ?= 200
soak-app: build service
	BUILD=$(BUILD) scripts/soak-app.sh $(APP_CYCLES)

# A picture of the window under Xvfb (out/kivo-desktop.png).
screenshot: build
	scripts/screenshot-desktop.sh

# The Debian package (build-package/kivo_<version>_<arch>.deb), its interface built for release;
# lintian errors fail it.
PACKAGE_BUILD ?= build-package
package: ui-deps sing-box curl
	PACKAGE_BUILD=$(PACKAGE_BUILD) JOBS=$(JOBS) scripts/package-deb.sh

clean:
	rm -rf $(BUILD) ui/dist
