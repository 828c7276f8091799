# Set-up, build, run and test on a fresh Debian 12 machine.
PRESET ?= default
BUILD_DIR := build/$(PRESET)
EXE := $(BUILD_DIR)/bin/tovimo-widgets

.PHONY: deps configure build run package test e2e system-test bench sanitize tsan fuzz ci format format-check clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET)

# Builds the program alone (not the tests) and starts it from its build folder; the widgets
# folder and selected.txt live beside it. Without a display it runs headless and still serves.
# Options go in ARGS, e.g. make run ARGS="--port 8080 --folder ~/widgets".
run: configure
	@cmake --build --preset $(PRESET) --target tovimo-widgets
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "No display: starting headless"; \
	  $(EXE) --headless $(ARGS); \
	else \
	  $(EXE) $(ARGS); \
	fi

# The two Debian packages, with and without the window (-nox), in $(BUILD_DIR).
package: configure
	@cmake --build --preset $(PRESET) --target tovimo-widgets tovimo-widgets-nox tovimo_icons tovimo_docs
	@cd $(BUILD_DIR) && cpack -G DEB

test: build
	@ctest --preset $(PRESET) -j2

# Only the runs of the real executable: end-to-end scenarios and hostile clients.
e2e: build
	@ctest --preset $(PRESET) -j2 -L e2e

# The -nox .deb under a real systemd: installed with apt-get into a Debian 12 container booted with
# systemd-nspawn (the Debian root is made once and kept in $(BUILD_DIR)/system-test). Needs root;
# skipped with the reason where no container can be made. Its own deadline ends it well within
# the outer one, leaving no container behind.
system-test: configure
	@bash scripts/install-deps.sh --system
	@cmake --build --preset $(PRESET) --target tovimo-widgets tovimo-widgets-nox tovimo_icons tovimo_docs
	@timeout -k 30 600 python3 -B tests/system/systemd_test.py --build-dir $(BUILD_DIR); \
	  status=$$?; [ $$status -eq 77 ] && exit 0; exit $$status

bench:
	@bash scripts/install-deps.sh --bench
	@cmake --preset default >/dev/null
	@cmake --build --preset default
	@bash bench/run.sh

sanitize:
	@$(MAKE) --no-print-directory test PRESET=sanitize

tsan:
	@$(MAKE) --no-print-directory test PRESET=tsan

# What CI runs: test, sanitize, tsan and fuzz in turn.
ci:
	@bash .ci/run

fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@bash fuzz/run.sh

SOURCES = find src tests bench fuzz -name '*.cpp' -o -name '*.h'

format:
	@$(SOURCES) | xargs clang-format -i

# Fails, naming the files, when a source file is not formatted as .clang-format says.
format-check: deps
	@$(SOURCES) | xargs clang-format --dry-run --Werror

clean:
	rm -rf build
