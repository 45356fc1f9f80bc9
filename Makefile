# Set-up and everyday commands; CMake does the building.
BUILD ?= build
JOBS ?= $(shell nproc)

# Debian 12 packages (g++, cmake and make are assumed). Building and running the programs:
RUN_DEPS := pkgconf qtbase5-dev qtbase5-dev-tools libqt5serialport5-dev libqt5svg5-dev \
        fonts-dejavu-core fonts-dejavu-extra fonts-liberation2 libmuparser-dev libsndfile1-dev libsoxr-dev \
        libasound2-dev libasound2-plugins libfftw3-dev rpcsvc-proto libtirpc-dev libavahi-client-dev libmicrohttpd-dev
# The Debian package besides: the firmware's toolchain, and what cpack needs
# to make the package and find its dependencies (dpkg-shlibdeps, file).
PACKAGE_DEPS := gcc-avr avr-libc binutils-avr dpkg-dev file
DEB_DEPS := $(RUN_DEPS) $(PACKAGE_DEPS)
# The simulated board and the tests' tools besides (debootstrap: the package
# test's fresh Debian root).
TEST_DEPS := $(PACKAGE_DEPS) libsimavr-dev libsimavrparts1 libelf-dev \
        arduino-core-avr avrdude rpcbind netbase iproute2 socat \
        python3 python3-serial python3-pyvisa python3-pyvisa-py lxi-tools xvfb xauth appstream lintian \
        avahi-daemon avahi-utils dbus libxml2-utils chromium chromium-driver python3-selenium debootstrap
DEPS := $(RUN_DEPS) $(TEST_DEPS)
# Checked by command, not by package: another packaging of Node.js (NodeSource's)
# provides npm too. The browser test's npm tools go into the build directory.
TEST_COMMANDS := npm
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
# Package lists on a new machine may be stale: refresh them before installing.
APT_INSTALL := $(SUDO) apt-get update && $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends

# Daemons' packages (avahi-daemon, dbus, rpcbind) start their daemon when installed,
# on this machine's own interfaces; the tests start their own inside network
# namespaces instead. While apt runs, a policy-rc.d (unless the machine has one)
# forbids starting services.
POLICY_RC := /usr/sbin/policy-rc.d
# Installs what of the packages $(1) is missing, and the packages $(2) named
# after commands that are not found.
define install_missing
	@missing=$$(for p in $(1); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done; \
	  for c in $(2); do command -v $$c >/dev/null || echo $$c; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  ours=; \
	  if [ ! -e $(POLICY_RC) ]; then \
	    printf '#!/bin/sh\n# make deps: no service starts while packages install\nexit 101\n' \
	      | $(SUDO) tee $(POLICY_RC) > /dev/null && $(SUDO) chmod 755 $(POLICY_RC) && ours=1; \
	  fi; \
	  trap '[ -z "$$ours" ] || $(SUDO) rm -f $(POLICY_RC)' EXIT; trap 'exit 130' INT TERM; \
	  $(APT_INSTALL) $$missing; \
	fi
endef

.PHONY: all deps run-deps deb-deps build build-all run test test-asan deb bench fuzz fuzz-build flash format format-check clean

all: build

run-deps:
	$(call install_missing,$(RUN_DEPS))

deb-deps:
	$(call install_missing,$(DEB_DEPS))

deps:
	$(call install_missing,$(DEPS),$(TEST_COMMANDS))

# A build folder that `make test` configured keeps its tests: `make run` and
# `make deb` after it build them on instead of configuring them away.
KEEP_TESTS = $(shell grep -qx 'QOFONWEX_TESTS:BOOL=ON' $(BUILD)/CMakeCache.txt 2>/dev/null && echo ON || echo OFF)

# The programs alone: what `make run` needs.
build: run-deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOFONWEX_TESTS=$(KEEP_TESTS)
	cmake --build $(BUILD) -j$(JOBS)

# The programs, the firmware, the tests and the benchmarks.
build-all: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOFONWEX_TESTS=ON
	cmake --build $(BUILD) -j$(JOBS)

# The program with the emulated generator listed among its ports.
run: build
	cd $(BUILD) && $(CURDIR)/tools/run-with-emulator.sh

# ctest's own list of skipped suites gives no reason: the closing lines name
# each with the reason it gave and how to run it.
CTEST := QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j$(JOBS) --output-junit ctest-results.xml
CTEST_SUMMARY = /usr/bin/python3 $(CURDIR)/tools/ctest-summary.py ctest-results.xml

test: build-all
	sh tests/web/install-tools.sh $(BUILD)
	cd $(BUILD) && rc=0 && $(CTEST) || rc=$$?; $(CTEST_SUMMARY) $(BUILD); exit $$rc

# Timings against the protocol's floor, start-up and memory, emulator and firmware figures.
bench: build-all
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ./bench/bench_qofonwex
	cd $(BUILD) && ./bench/bench_ddsctl
	cd $(BUILD) && ./bench/bench_response
	cd $(BUILD) && ./bench/bench_scpi
	cd $(BUILD) && /usr/bin/python3 ../bench/bench_web.py --server ./ddsctl --emulator ./dds-emulator

# The Debian package: build/qofonwex_VERSION_ARCH.deb (sudo apt install ./build/qofonwex_*.deb).
# The programs and the firmware, none of the test tools.
deb: deb-deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOFONWEX_TESTS=$(KEEP_TESTS) \
	  -DQOFONWEX_REQUIRE_FIRMWARE=ON
	cmake --build $(BUILD) -j$(JOBS)
	cd $(BUILD) && cpack -G DEB

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
SANITIZE := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="$(SANITIZE)"
	cmake --build build-asan -j$(JOBS)
	sh tests/web/install-tools.sh build-asan
	cd build-asan && rc=0 && LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1 $(CTEST) || rc=$$?; $(CTEST_SUMMARY) build-asan; exit $$rc

# libFuzzer on the byte-level helpers and the generator core: make fuzz FUZZ_SECONDS=600
FUZZ_TARGETS := table reply frequency generator expression csv scpi vxi11 portmap web
FUZZ_SECONDS ?= 300
fuzz-build: deps
	@command -v clang++ >/dev/null && [ -n "$$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null)" ] || \
	  { $(APT_INSTALL) clang libclang-rt-14-dev; }
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOFONWEX_FUZZ=ON \
	  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
	cmake --build build-fuzz -j$(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))

# Each target runs on a scratch copy of its seeds; a crash leaves build-fuzz/crash-* and fails.
fuzz: fuzz-build
	@pids=; for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t && cp -n fuzz/corpus/$$t/* build-fuzz/corpus/$$t/; \
	  ( cd build-fuzz && fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=1024 -print_final_stats=1 \
	      -artifact_prefix=crash-$$t- corpus/$$t > fuzz-$$t.log 2>&1 ) & pids="$$pids $$!"; done; \
	failed=0; for p in $$pids; do wait $$p || failed=1; done; \
	for t in $(FUZZ_TARGETS); do printf '%-10s ' $$t; grep -h 'stat::number_of_executed_units' build-fuzz/fuzz-$$t.log || echo FAILED; done; \
	if [ $$failed != 0 ]; then tail -n 40 build-fuzz/fuzz-*.log; exit 1; fi

# Flash the firmware to an Uno/Nano through its bootloader: make flash PORT=/dev/ttyACM0
PORT ?= /dev/ttyACM0
FLASH_BAUD ?= 115200
flash: build-all
	@command -v avrdude >/dev/null || { $(APT_INSTALL) avrdude; }
	avrdude -p m328p -c arduino -P $(PORT) -b $(FLASH_BAUD) -U flash:w:$(BUILD)/firmware/dds-firmware.hex:i

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

format-check:
	@command -v clang-format >/dev/null || { $(APT_INSTALL) clang-format; }
	clang-format --dry-run -Werror $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) build-asan build-fuzz
