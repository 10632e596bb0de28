# Quick start on Debian 12, as root in the checkout:
#   make run    install what is missing, build, run the service on the example configuration
#   make test   install what is missing, build, run every test
BUILD ?= build

.PHONY: deps build run test clean

deps:
	sh contrib/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD)

run: build
	sh examples/demo.sh $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure

clean:
	rm -rf $(BUILD)
