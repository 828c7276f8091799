#!/usr/bin/env bash
# The serving runs: the program's server (serve_bench) and nginx serve the same bytes on loopback;
# wrk drives them in turns. Called by run.sh, normally inside a private network namespace.
#   serve.sh BIN_DIR DATA_DIR OUT_DIR SECONDS ROUNDS
# Appends "serve.<scenario>.<server>.<key>=<value>" lines to OUT_DIR/results.txt.
set -euo pipefail

BIN=$(cd "$1" && pwd) DATA=$(cd "$2" && pwd) OUT=$(cd "$3" && pwd) SECONDS_PER_RUN=$4 ROUNDS=$5
HERE=$(cd "$(dirname "$0")" && pwd)
OURS_PORT=${BENCH_OURS_PORT:-18480}
NGINX_PORT=${BENCH_NGINX_PORT:-18481}
WORKERS=${BENCH_NGINX_WORKERS:-$(nproc)}
RESULTS=$OUT/results.txt

# Our own namespace has a loopback that starts down.
ip link set lo up 2>/dev/null || true
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

pids=()
cleanup() {
    for p in "${pids[@]}"; do
        kill "$p" 2>/dev/null || true
    done
    for p in "${pids[@]}"; do
        wait "$p" 2>/dev/null || true
    done
}
trap cleanup EXIT

wait_port() { # port
    for _ in $(seq 1 100); do
        if curl -s -o /dev/null "http://127.0.0.1:$1/widgetlist.xml"; then
            return 0
        fi
        sleep 0.1
    done
    echo "nothing answers on port $1" >&2
    return 1
}

# --- the program's server
"$BIN/serve_bench" "$DATA/widgets" 300 "$OURS_PORT" >"$OUT/serve_bench.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
    grep -q '^READY' "$OUT/serve_bench.out" && break
    sleep 0.1
done
read -r _ _ SMALL_ROW BIG_ROW < <(grep '^READY' "$OUT/serve_bench.out")
wait_port "$OURS_PORT"

# --- nginx over a root holding the same bytes: our list as served, our package files linked
ROOT=$OUT/nginx-root
rm -rf "$ROOT" "$OUT/nginx-tmp" "$OUT/nginx-error.log"
mkdir -p "$ROOT" "$OUT/nginx-tmp"
curl -s -o "$ROOT/widgetlist.xml" "http://127.0.0.1:$OURS_PORT/widgetlist.xml"
ln -f "$DATA/widgets/small.zip" "$ROOT/small.zip" 2>/dev/null || cp "$DATA/widgets/small.zip" "$ROOT/"
ln -f "$DATA/widgets/big.zip" "$ROOT/big.zip" 2>/dev/null || cp "$DATA/widgets/big.zip" "$ROOT/"
sed -e "s|@WORKERS@|$WORKERS|" -e "s|@NOFILE@|$(ulimit -Hn)|" -e "s|@PORT@|$NGINX_PORT|" -e "s|@ROOT@|$ROOT|" -e "s|@OUT@|$OUT|g" \
    "$HERE/nginx.conf.in" >"$OUT/nginx.conf"
nginx -p "$OUT" -c "$OUT/nginx.conf" 2>"$OUT/nginx-start.log" &
pids+=($!)
wait_port "$NGINX_PORT"

# Same bytes on both sides, or the comparison means nothing.
same() { # our path, nginx path
    cmp -s <(curl -s "http://127.0.0.1:$OURS_PORT$1") <(curl -s "http://127.0.0.1:$NGINX_PORT$2")
}
same /widgetlist.xml /widgetlist.xml || { echo "list bytes differ" >&2; exit 1; }
same "/widgets/$SMALL_ROW/small.zip" /small.zip || { echo "small.zip differs" >&2; exit 1; }
rows=$(grep -c '<widget id=' "$ROOT/widgetlist.xml")
[ "$rows" -eq 300 ] || { echo "the list has $rows rows, not 300" >&2; exit 1; }
{
    echo "serve.list_bytes=$(stat -c %s "$ROOT/widgetlist.xml")"
    echo "serve.small_bytes=$(stat -c %s "$ROOT/small.zip")"
    echo "serve.big_bytes=$(stat -c %s "$ROOT/big.zip")"
    echo "serve.nginx_workers=$WORKERS"
} >>"$RESULTS"

run_wrk() { # scenario server connections url [timeout]
    local line
    line=$(wrk -t2 -c"$3" -d"${SECONDS_PER_RUN}s" --timeout "${5:-2}s" -s "$HERE/wrk_report.lua" "$4" |
        grep '^RESULT' || true)
    [ -n "$line" ] || { echo "wrk gave no result for $1 $2" >&2; return 1; }
    echo "$1 $2 ${line#RESULT }" >>"$OUT/wrk-raw.txt"
    for kv in ${line#RESULT }; do
        echo "serve.$1.$2.r$round.$kv" >>"$RESULTS"
    done
}

: >"$OUT/wrk-raw.txt"
ours=http://127.0.0.1:$OURS_PORT
theirs=http://127.0.0.1:$NGINX_PORT
for round in $(seq 1 "$ROUNDS"); do
    echo "  serving round $round of $ROUNDS" >&2
    run_wrk list50 ours 50 "$ours/widgetlist.xml"
    run_wrk list50 nginx 50 "$theirs/widgetlist.xml"
    run_wrk small4 ours 4 "$ours/widgets/$SMALL_ROW/small.zip"
    run_wrk small4 nginx 4 "$theirs/small.zip"
    run_wrk big4 ours 4 "$ours/widgets/$BIG_ROW/big.zip" 10
    run_wrk big4 nginx 4 "$theirs/big.zip" 10
    run_wrk list1000 ours 1000 "$ours/widgetlist.xml" 5
    run_wrk list1000 nginx 1000 "$theirs/widgetlist.xml" 5
done

# Bursts: every client connects at the same moment, once, after the wrk runs have ended.
run_burst() { # scenario server clients port
    local line
    line=$("$BIN/burst" 127.0.0.1 "$4" /widgetlist.xml "$3" 30 | grep '^RESULT' || true)
    [ -n "$line" ] || { echo "burst gave no result for $1 $2" >&2; return 1; }
    echo "$1 $2 ${line#RESULT }" >>"$OUT/wrk-raw.txt"
    for kv in ${line#RESULT }; do
        echo "serve.$1.$2.r$round.$kv" >>"$RESULTS"
    done
    sleep 1 # the closed connections' TIME_WAIT must not crowd the next burst
}

for round in $(seq 1 "$ROUNDS"); do
    echo "  burst round $round of $ROUNDS" >&2
    for clients in 1000 2000; do
        run_burst "burst$clients" ours "$clients" "$OURS_PORT"
        run_burst "burst$clients" nginx "$clients" "$NGINX_PORT"
    done
done
