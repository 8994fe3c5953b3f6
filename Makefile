# The two commands a newcomer needs:  make run  (the server)   make test  (build and every test)
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build run test bench clean

deps:
	@./scripts/deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Starts the server on the default port, listening at once. Without a display it runs headless
# and stops on Ctrl+C (SIGINT) or SIGTERM, saving the port and the users.
run: build
	./$(BUILD)/bin/quorvel /start

test: build
	./scripts/test.sh $(BUILD)

bench: build
	./$(BUILD)/bin/quorvel_bench

clean:
	rm -rf $(BUILD) build-*
