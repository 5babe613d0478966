# Thin front door: every target calls scripts/setup, CMake or CTest.
BUILD   ?= build
JOBS    ?= $(shell nproc)
CMAKE_FLAGS ?=
LAUNCHER := $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache,)
# The project's own builds keep every warning an error; a plain cmake
# configure leaves them warnings.
WERROR  := -DCMAKE_COMPILE_WARNING_AS_ERROR=ON

.PHONY: setup build run test bench fuzz clean

setup:
	@scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(LAUNCHER) $(WERROR) $(CMAKE_FLAGS)

build: setup
	@$(MAKE) --no-print-directory $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The browser test's Chromium and npm packages, Prometheus, and the real
# proxies the validator client is tested against come with the tests alone.
# Random order, so that no test comes to lean on another having run first.
test: build
	@scripts/setup --browser --prometheus --servers
	cd $(BUILD) && ctest --output-on-failure --schedule-random -j $(JOBS)

run: build
	scripts/run-demo $(BUILD)

clean:
	rm -rf $(BUILD)

# Every fuzz target for FUZZ_SECONDS each (clang 14 with libFuzzer).
FUZZ_SECONDS ?= 600
fuzz:
	@scripts/setup --fuzz
	fuzz/run-fuzzers -t $(FUZZ_SECONDS)

# One table of every benchmark (nginx, wrk and hyperfine for the comparisons);
# memory and start-up are measured on the static amd64 program as well.
bench: build
	@scripts/setup --bench
	scripts/dist amd64
	bench/run-all.sh $(BUILD)

# --- static programs for every device architecture, and the suite on an ARMv6 CPU
.PHONY: dist arm test-arm package

# dist/reward-node-linux-{arm,armhf,arm64,amd64}, each with .sha256 and a tarball.
dist:
	@scripts/setup --cross
	scripts/dist

# The armel build (ARMv5TE, soft float: every ARM CPU from ARMv6 up), fully
# static, with its tests; they run under qemu-user imitating the Raspberry Pi
# Zero's ARM1176.
ARM_BUILD ?= build-arm

$(ARM_BUILD)/build.ninja:
	cmake -S . -B $(ARM_BUILD) -G Ninja $(LAUNCHER) -DCMAKE_TOOLCHAIN_FILE=cmake/cross-static.cmake \
	  -DRN_ARCH=armel -DRN_SYSROOT=$(CURDIR)/build-sysroot-armel -DRN_QEMU_CPU=arm1176 -DREWARD_NODE_BENCH=OFF $(CMAKE_FLAGS)

arm:
	@scripts/setup --cross
	@scripts/sysroot armel build-sysroot-armel
	@$(MAKE) --no-print-directory $(ARM_BUILD)/build.ninja
	cmake --build $(ARM_BUILD) -j $(JOBS)

test-arm: arm
	cd $(ARM_BUILD) && RN_EMULATOR="qemu-arm -cpu arm1176" ctest --output-on-failure -j $(JOBS) -LE browser

# Debian packages for amd64, armhf, armel and arm64, made from the static
# programs: they need nothing but adduser.
package: dist
	scripts/package
	@ls -1 dist/reward-node_*.deb

# The amd64 package of the static program (the one a device installs), its
# service under a real systemd in a Debian 12 root (root, network for
# debootstrap once).
.PHONY: check-service
check-service:
	scripts/dist amd64
	scripts/package amd64
	scripts/check-service --deb "$$(ls -t dist/reward-node_*_amd64.deb | head -n 1)"

# --- sanitizer builds of the whole suite (the browser test is left to `make test`)
.PHONY: test-asan test-tsan

build-asan/build.ninja:
	cmake -S . -B build-asan -G Ninja $(LAUNCHER) $(WERROR) -DCMAKE_BUILD_TYPE=Debug -DREWARD_NODE_BENCH=OFF "-DREWARD_NODE_SANITIZE=address;undefined" $(CMAKE_FLAGS)

build-tsan/build.ninja:
	cmake -S . -B build-tsan -G Ninja $(LAUNCHER) $(WERROR) -DCMAKE_BUILD_TYPE=Debug -DREWARD_NODE_BENCH=OFF -DREWARD_NODE_SANITIZE=thread $(CMAKE_FLAGS)

test-asan: setup
	@$(MAKE) --no-print-directory build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) -LE 'browser|slow'

test-tsan: setup
	@$(MAKE) --no-print-directory build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp \
	  ctest --output-on-failure -j $(JOBS) -LE 'browser|slow'

# --- container images, the reproducibility check and the bills of materials
.PHONY: image test-image reproducible

# The OCI images of the dist programs (linux/arm/v6, arm/v7, arm64, amd64)
# and their index, in dist/reward-node-image and dist/reward-node-image.tar.
image: dist
	@scripts/setup --image
	scripts/image

# Not part of `make test`: it needs every dist program and takes minutes.
# The bills of materials against the sysroots and the programs, then the
# images: the amd64 one under podman (the dev validator is built in
# build-image), the ARM ones' programs under qemu-user.
IMAGE_BUILD ?= build-image
$(IMAGE_BUILD)/build.ninja:
	cmake -S . -B $(IMAGE_BUILD) -G Ninja $(LAUNCHER) $(WERROR) -DREWARD_NODE_TESTS=OFF -DREWARD_NODE_BENCH=OFF $(CMAKE_FLAGS)

test-image: image
	@$(MAKE) --no-print-directory $(IMAGE_BUILD)/build.ninja
	cmake --build $(IMAGE_BUILD) -j $(JOBS) --target dev-validator
	tests/image/check-sbom
	tests/image/run $(IMAGE_BUILD)/dev-validator

# Two builds of the committed HEAD in two fresh clones, compared byte for
# byte (ARCHS="amd64 arm" for fewer; each build takes its full time).
ARCHS ?=
reproducible:
	@scripts/setup --cross --image
	scripts/check-reproducible $(ARCHS)
