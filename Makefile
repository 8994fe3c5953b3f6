# The two commands a newcomer needs:  make run  (the server)   make test  (build and every test)
# and, to install:  make install PREFIX=/usr/local   or   make deb  (Debian packages in build/deb/)
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
DESTDIR ?=

CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

.PHONY: deps deps-run deps-deb build build-programs run test bench install deb clean

deps:
	@./scripts/deps.sh test
deps-run:
	@./scripts/deps.sh run
deps-deb:
	@./scripts/deps.sh deb

# A tree that is configured already keeps its settings; a new one for running alone is
# configured without the tests, so that it needs no test packages.
build-programs: deps-run
	@test -f $(BUILD)/build.ninja || $(CONFIGURE) -DQV_BUILD_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS)

# The whole tree with the tests (turned on again if a `make run` configured it without).
build: deps
	@grep -qs '^QV_BUILD_TESTS:BOOL=ON' $(BUILD)/CMakeCache.txt || $(CONFIGURE) -DQV_BUILD_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)

# Starts the server on the default port, listening at once. Without a display it runs headless
# and stops on Ctrl+C (SIGINT) or SIGTERM, saving the port and the users.
run: build-programs
	./$(BUILD)/bin/quorvel /start

test: build
	./scripts/test.sh $(BUILD)

bench: build
	./$(BUILD)/bin/quorvel_bench

install: build-programs
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

deb: build-programs deps-deb
	cd $(BUILD) && cpack -G DEB
	@ls -1 $(BUILD)/deb/*.deb

clean:
	rm -rf $(BUILD) build-*
