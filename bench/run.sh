#!/usr/bin/env bash
# Runs every benchmark and prints one table of figures with their ratios against the goals.
#   bench/run.sh            (make bench installs nginx, wrk and PIL and builds first)
# Environment: BENCH_BUILD (build folder, default build/default), BENCH_SECONDS (per wrk run,
# default 5), BENCH_ROUNDS (wrk rounds per scenario, best kept, default 2), BENCH_REPEAT (scan runs
# on the 2,000 folder, median kept, default 3), BENCH_IDLE (seconds the admin page is watched idle,
# default 370: two long-poll periods).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BENCH_BUILD:-$ROOT/build/default}
DATA=$ROOT/bench/data
OUT=$ROOT/bench/out
SECONDS_PER_RUN=${BENCH_SECONDS:-5}
ROUNDS=${BENCH_ROUNDS:-2}
REPEAT=${BENCH_REPEAT:-3}
BIN=$BUILD/bin
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$OUT/xdg-runtime

# Debian's python3 has python3-pil; a python3 earlier on PATH may not.
PY=python3
if [ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import PIL' 2>/dev/null; then
    PY=/usr/bin/python3
fi

echo "Building the bench tools in $BUILD" >&2
cmake --build "$BUILD" --target bench_tools -j2 >&2
for tool in zip_floor scan_bench serve_bench burst; do
    [ -x "$BIN/$tool" ] || { echo "$BIN/$tool was not built (is its subsystem there yet?)" >&2; exit 1; }
done

echo "Generating data in $DATA (once)" >&2
mkdir -p "$DATA" "$OUT"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
"$PY" "$ROOT/bench/gen_widgets.py" scan "$DATA/scan2000" 2000
"$PY" "$ROOT/bench/gen_widgets.py" scan "$DATA/scan10000" 10000
"$PY" "$ROOT/bench/gen_widgets.py" serve "$DATA/serve" 300
"$PY" "$ROOT/bench/gen_widgets.py" scan "$DATA/page3000" 3000

RESULTS=$OUT/results.txt
: >"$OUT/stderr.log"
{
    echo "machine.cpus=$(nproc)"
    echo "machine.cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
    echo "machine.date=$(date -u +%Y-%m-%dT%H:%MZ)"
    echo "machine.commit=$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo none)"
} >"$RESULTS"

# Each RESULT line becomes "<prefix>.<key>=<value>" lines.
record() { # prefix, command...
    local prefix=$1 line
    shift
    line=$("$@" 2>>"$OUT/stderr.log" | grep '^RESULT') || { echo "failed: $*" >&2; exit 1; }
    for kv in ${line#RESULT }; do
        echo "$prefix.$kv" >>"$RESULTS"
    done
}

# The program's own window when it is built, else a plain table view over the catalogue.
SCAN_MODE=--view
if "$BIN/scan_bench" --modes | grep -qw window; then
    SCAN_MODE=--window
fi
echo "scan.mode=${SCAN_MODE#--}" >>"$RESULTS"

# Same page cache for every contender: everything is read once before the runs.
find "$DATA/scan2000" "$DATA/scan10000" -type f -exec cat {} + >/dev/null

echo "Scanning 2,000 packages ($REPEAT runs each)" >&2
for i in $(seq 1 "$REPEAT"); do
    record "scan2000.floor.r$i" "$BIN/zip_floor" "$DATA/scan2000/widgets"
    record "scan2000.ours.r$i" "$BIN/scan_bench" "$DATA/scan2000/widgets" "$SCAN_MODE"
    record "scan2000.model.r$i" "$BIN/scan_bench" "$DATA/scan2000/widgets" --no-view
    record "scan2000.python.r$i" "$PY" "$ROOT/bench/py_catalogue.py" "$DATA/scan2000/widgets"
done
echo "Scanning 10,000 packages" >&2
record "scan10000.floor.r1" "$BIN/zip_floor" "$DATA/scan10000/widgets"
record "scan10000.ours.r1" "$BIN/scan_bench" "$DATA/scan10000/widgets" "$SCAN_MODE"
record "scan10000.model.r1" "$BIN/scan_bench" "$DATA/scan10000/widgets" --no-view
record "scan10000.python.r1" "$PY" "$ROOT/bench/py_catalogue.py" "$DATA/scan10000/widgets"

# The admin page in chromium (selenium belongs to Debian's python3), on folders of its own so
# that its token and selection files stay out of the scan runs' folders.
echo "The admin page with 3,000 and 10,000 packages" >&2
echo "machine.load=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$RESULTS"
if [ ! -d "$DATA/page10000" ]; then
    mkdir -p "$DATA/page10000"
    cp -al "$DATA/scan10000/widgets" "$DATA/page10000/widgets"
fi
record "page3000" /usr/bin/python3 "$ROOT/bench/page_bench.py" --exe "$BIN/tovimo-widgets" \
    --folder "$DATA/page3000" --count 3000 --idle "${BENCH_IDLE:-370}"
record "page10000" /usr/bin/python3 "$ROOT/bench/page_bench.py" --exe "$BIN/tovimo-widgets" \
    --folder "$DATA/page10000" --count 10000
echo "One upload, replacement and removal with 10,000 packages catalogued" >&2
record "upload10000" /usr/bin/python3 "$ROOT/bench/upload_bench.py" --exe "$BIN/tovimo-widgets" \
    --folder "$DATA/page10000" --count 10000
echo "machine.load.after=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$RESULTS"

echo "Serving beside nginx (${SECONDS_PER_RUN}s per run, $ROUNDS rounds)" >&2
ulimit -Hn 65536 2>/dev/null || true
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
serve=(bash "$ROOT/bench/serve.sh" "$BIN" "$DATA/serve" "$OUT" "$SECONDS_PER_RUN" "$ROUNDS")
# A private network namespace keeps the ports and the kernel's queues ours alone; as root it needs
# no user namespace (in which nginx could not switch its workers' user).
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
    echo "serve.namespace=private" >>"$RESULTS"
    unshare -n "${serve[@]}"
else
    echo "serve.namespace=host loopback" >>"$RESULTS"
    "${serve[@]}"
fi

"$PY" "$ROOT/bench/table.py" "$RESULTS" | tee "$OUT/table.md"
