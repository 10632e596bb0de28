# Quick start on Debian 12, as root in the checkout:
#   make run    install what is missing, build, run the service on the example configuration
#   make test   install what is missing, build, run every test (also under sanitizers), fuzz,
#               and check the Debian package (installed on this machine and purged again, then
#               under a booted systemd in a container, where this machine can boot one)
BUILD ?= build

.PHONY: deps build run test lint test-asan test-tsan test-fuzz deb test-deb test-systemd clean

deps:
	sh contrib/install-deps.sh

# The builds are CMakePresets.json's (plain, asan, tsan, fuzz); -B keeps them under $(BUILD).
build: deps
	cmake --preset plain -B $(BUILD)
	cmake --build $(BUILD)

run: build
	sh examples/demo.sh $(BUILD)

# Every test, then the sources' layout and checks, then all the tests again under AddressSanitizer
# with UndefinedBehaviorSanitizer and under ThreadSanitizer (any report fails the run), then a
# short fuzzing run of every target, then the Debian package's checks.
test: build
	cd $(BUILD) && ctest --output-on-failure
	$(MAKE) lint test-asan test-tsan test-fuzz test-deb test-systemd

# Every C and C++ source laid out as .clang-format says, and clang-tidy's checks (.clang-tidy)
# clean over every file of the plain build (its compile_commands.json). Any finding fails.
# clang-format -i on a file lays it out.
LINT_SOURCES = $(shell find src tests bench -name '*.cpp' -o -name '*.h' -o -name '*.c')
lint: build
	@clang-format-14 --dry-run --Werror $(LINT_SOURCES) && echo "clang-format: clean"
	@status=0; run-clang-tidy-14 -p $(BUILD) -quiet '$(CURDIR)/(src|tests|bench)/' >$(BUILD)/clang-tidy.log 2>&1 \
	    || status=$$?; sed 's/\x1b\[[0-9;]*m//g' $(BUILD)/clang-tidy.log \
	    | grep -v -e ' warnings generated\.$$' -e '^clang-tidy-14 ' || true; \
	    if [ $$status = 0 ]; then echo "clang-tidy: clean"; else echo "clang-tidy: findings above"; fi; exit $$status

test-asan test-tsan: deps
	cmake --preset $(@:test-%=%) -B $(BUILD)-$(@:test-%=%)
	cmake --build $(BUILD)-$(@:test-%=%)
	cd $(BUILD)-$(@:test-%=%) && ctest --output-on-failure

# FUZZ_SECONDS=1800 for a longer session per target.
FUZZ_SECONDS ?= 60
test-fuzz: deps
	cmake --preset fuzz -B $(BUILD)-fuzz -DFUZZ_SECONDS=$(FUZZ_SECONDS)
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

# The package under a booted systemd: a Debian 12 root made once with debootstrap (kept in
# /var/cache/tablewarden-test), booted with systemd-nspawn on a private network, the operator's
# path run inside. Where this machine cannot boot a container it says so in one line and passes.
# The whole run is cut off after 15 minutes.
test-systemd: deb
	sh contrib/install-systemd-test-deps.sh
	timeout -k 10 900 sh tests/systemd/run.sh build-deb

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz build-deb
