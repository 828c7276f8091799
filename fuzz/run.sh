#!/usr/bin/env bash
# Runs every libFuzzer target of the fuzz build (bin/fuzz_*) for FUZZ_SECONDS seconds each
# (default 60). Seeds come from <build>/seeds/<target> and fuzz/seeds/<target> when present, a
# dictionary from fuzz/<target>.dict; new inputs go to <build>/corpus/<target>, failing inputs
# and logs to <build>/artifacts/<target>/. Exits non-zero when any target finds a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${FUZZ_BUILD_DIR:-build/fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-60}

shopt -s nullglob
targets=()
for bin in "$BUILD"/bin/fuzz_*; do
  [ -f "$bin" ] && [ -x "$bin" ] && targets+=("$bin")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz/run.sh: no fuzz_* targets in $BUILD/bin; build the fuzz preset first" >&2
  exit 1
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
failed=0
for bin in "${targets[@]}"; do
  name=$(basename "$bin")
  corpus="$BUILD/corpus/$name"
  artifacts="$BUILD/artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  dirs=("$corpus")
  for seeds in "$BUILD/seeds/$name" "fuzz/seeds/$name"; do
    [ -d "$seeds" ] && dirs+=("$seeds")
  done
  extra=()
  [ -f "fuzz/$name.dict" ] && extra+=("-dict=fuzz/$name.dict")
  log="$artifacts/run.log"
  echo "== $name: ${SECONDS_EACH}s from ${dirs[*]}"
  # -timeout: an input slower than 10 s counts as a hang; -rss_limit_mb: memory exhaustion fails.
  if "$bin" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$artifacts/" "${extra[@]}" "${dirs[@]}" >"$log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || tail -n 3 "$log"
  else
    echo "== $name FAILED; input and log in $artifacts" >&2
    tail -n 60 "$log" >&2
    failed=1
  fi
done
exit $failed
