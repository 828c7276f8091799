# Set-up, build, run and test on a fresh Debian 12 machine.
PRESET ?= default
BUILD_DIR := build/$(PRESET)
EXE := $(BUILD_DIR)/bin/tovimo-widgets

.PHONY: deps configure build run test e2e bench sanitize tsan fuzz ci format format-check clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET)

# Starts the program from its build folder; the widgets folder and selected.txt live beside it.
# Without a display it runs headless and still serves.
run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "No display: starting headless (QT_QPA_PLATFORM=offscreen)"; \
	  QT_QPA_PLATFORM=offscreen $(EXE); \
	else \
	  $(EXE); \
	fi

test: build
	@ctest --preset $(PRESET) -j2

# Only the runs of the real executable: end-to-end scenarios and hostile clients.
e2e: build
	@ctest --preset $(PRESET) -j2 -L e2e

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
