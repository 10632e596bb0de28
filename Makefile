# Quick start on Debian 12, as root in the checkout:
#   make run    install what is missing, build, run the service on the example configuration
#   make test   install what is missing, build, run every test (also under sanitizers), fuzz,
#               and check the Debian package (installed on this machine and purged again, then
#               under a booted systemd in a container, where this machine can boot one)
.PHONY: deps build run check test lint test-asan test-tsan test-fuzz deb test-deb test-systemd clean

deps:
	sh contrib/install-deps.sh

# The builds and their folders are CMakePresets.json's (plain, asan, tsan, fuzz).
build: deps
	cmake --preset plain
	cmake --build --preset plain

run: build
	cmake --build --preset plain --target demo

# The fast tests of the plain build (about a minute): the unit tests and the quick end-to-end files.
check: build
	ctest --preset fast

# Every test, then the sources' layout and checks, then all the tests again under AddressSanitizer
# with UndefinedBehaviorSanitizer and under ThreadSanitizer (any report fails the run), then a
# short fuzzing run of every target, then the Debian package's checks.
test: build
	ctest --preset plain
	$(MAKE) lint test-asan test-tsan test-fuzz test-deb test-systemd

# clang-format and clang-tidy over every source (contrib/lint.sh); any finding fails.
lint: build
	cmake --build --preset plain --target lint

test-asan test-tsan: deps
	cmake --preset $(@:test-%=%)
	cmake --build --preset $(@:test-%=%)
	ctest --preset $(@:test-%=%)

# FUZZ_SECONDS=1800 for a longer session per target.
FUZZ_SECONDS ?= 60
test-fuzz: deps
	cmake --preset fuzz -DFUZZ_SECONDS=$(FUZZ_SECONDS)
	cmake --build --preset fuzz
	ctest --preset fuzz

# The Debian package, built from a copy of the checkout: build-deb/tablewarden_VERSION_ARCH.deb.
deb:
	sh contrib/install-deb-deps.sh
	sh contrib/build-deb.sh build-deb

# lintian, then an installation on this machine, its files and unit, and a purge (needs root;
# refuses to run where the package or any of its files is already installed).
test-deb: deb
	sh tests/deb/check_package.sh build-deb

# The package under a booted systemd: a Debian 12 root made once with debootstrap (kept in
# /var/cache/tablewarden-test), booted with systemd-nspawn on a private network, the operator's
# path run inside. Where this machine cannot boot a container it says so in one line and passes.
# The whole run is cut off after 15 minutes.
test-systemd: deb
	sh contrib/install-systemd-test-deps.sh
	timeout -k 10 900 sh tests/systemd/run.sh build-deb

# The presets' folders, as CMakePresets.json names them, and the package's.
clean:
	rm -rf $(shell sed -n 's|.*"binaryDir": "$${sourceDir}/\([^"]*\)".*|\1|p' CMakePresets.json) build-deb
