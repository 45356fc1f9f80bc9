# Set-up and everyday commands; CMake does the building.
BUILD ?= build
JOBS ?= $(shell nproc)

# Debian 12 packages the build and the tests need (g++, cmake and make are assumed).
DEPS := qtbase5-dev qtbase5-dev-tools libqt5serialport5-dev fonts-dejavu-core fonts-liberation2 \
        gcc-avr avr-libc binutils-avr libsimavr-dev libsimavrparts1 libelf-dev
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps build run test test-asan flash format clean

all: build

deps:
	@missing=$$(for p in $(DEPS); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  $(SUDO) apt-get update && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

# The program with the emulated generator listed among its ports.
run: build
	cd $(BUILD) && ../tools/run-with-emulator.sh

test: build
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j$(JOBS)

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
SANITIZE := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="$(SANITIZE)"
	cmake --build build-asan -j$(JOBS)
	cd build-asan && QT_QPA_PLATFORM=offscreen LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j$(JOBS)

# Flash the firmware to an Uno/Nano through its bootloader: make flash PORT=/dev/ttyACM0
PORT ?= /dev/ttyACM0
FLASH_BAUD ?= 115200
flash: build
	@command -v avrdude >/dev/null || $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y avrdude
	avrdude -p m328p -c arduino -P $(PORT) -b $(FLASH_BAUD) -U flash:w:$(BUILD)/firmware/dds-firmware.hex:i

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) build-asan build-fuzz
