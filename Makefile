# Quick start on Debian 12, as root in the checkout:
#   make run    install what is missing, build, run the service on the example configuration
#   make test   install what is missing, build, run every test (also under sanitizers), fuzz,
#               and check the Debian package (installed on this machine and purged again)
BUILD ?= build

.PHONY: deps build run test test-asan test-tsan test-fuzz deb test-deb clean

deps:
	sh contrib/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD)

run: build
	sh examples/demo.sh $(BUILD)

# Every test, then all of them again under AddressSanitizer with UndefinedBehaviorSanitizer and
# under ThreadSanitizer (any report fails the run), then a short fuzzing run of every target,
# then the Debian package's check.
test: build
	cd $(BUILD) && ctest --output-on-failure
	$(MAKE) test-asan test-tsan test-fuzz test-deb

test-asan test-tsan: deps
	cmake -S . -B $(BUILD)-$(@:test-%=%) -G Ninja -DTABLEWARDEN_SANITIZE=$(if $(findstring asan,$@),address,thread)
	cmake --build $(BUILD)-$(@:test-%=%)
	cd $(BUILD)-$(@:test-%=%) && ctest --output-on-failure

# FUZZ_SECONDS=1800 for a longer session per target.
FUZZ_SECONDS ?= 60
test-fuzz: deps
	cmake -S . -B $(BUILD)-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DTABLEWARDEN_FUZZ=ON \
		-DFUZZ_SECONDS=$(FUZZ_SECONDS)
	cmake --build $(BUILD)-fuzz --target fuzzers
	cd $(BUILD)-fuzz && ctest --output-on-failure

# The Debian package, built from a copy of the checkout: build-deb/tablewarden_VERSION_ARCH.deb.
deb:
	sh contrib/install-deb-deps.sh
	sh contrib/build-deb.sh build-deb

# lintian, then an installation on this machine, its files and unit, and a purge (needs root;
# refuses to run where the package or any of its files is already installed).
test-deb: deb
	sh tests/deb/check_package.sh build-deb

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz build-deb
