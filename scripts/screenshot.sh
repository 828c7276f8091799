#!/usr/bin/env bash
# Starts the real program under Xvfb with a few generated widget packages and takes a screenshot
# of its window.
#
#   scripts/screenshot.sh [OUT.png]        (default: build/screenshot.png)
#
# BUILD_DIR picks the build folder (default build/default); the program is built there when
# missing. It runs in a network namespace of its own, so port 80 is free whatever else runs.
set -euo pipefail
cd "$(dirname "$0")/.."

OUT=${1:-build/screenshot.png}
BUILD_DIR=${BUILD_DIR:-build/default}
EXE="$BUILD_DIR/bin/tovimo-widgets"
if [ ! -x "$EXE" ]; then
  [ -f "$BUILD_DIR/CMakeCache.txt" ] || cmake --preset default -B "$BUILD_DIR" >/dev/null
  cmake --build "$BUILD_DIR" --target tovimo-widgets
fi

WORK=$(mktemp -d)
XVFB_PID=""
APP_PID=""
cleanup() {
  [ -n "$APP_PID" ] && kill "$APP_PID" 2>/dev/null || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The executable's folder: the program, its widgets folder and selected.txt.
cp "$EXE" "$WORK/tovimo-widgets"
python3 - "$WORK/widgets" <<'PY'
import os, struct, sys, zipfile, zlib

out = sys.argv[1]

def png(width, height, base, accent):
    """A rounded tile in `base` with a disc in `accent` on a transparent ground."""
    rows = bytearray()
    r = min(width, height) * 0.18
    cx, cy, rad = width / 2, height / 2, min(width, height) * 0.28
    for y in range(height):
        rows.append(0)
        for x in range(width):
            dx = max(r - x, 0, x - (width - 1 - r))
            dy = max(r - y, 0, y - (height - 1 - r))
            if dx * dx + dy * dy > r * r:
                rows.extend((0, 0, 0, 0))
            elif (x - cx) ** 2 + (y - cy) ** 2 <= rad * rad:
                rows.extend(accent + (255,))
            else:
                shade = 1 - 0.35 * y / height
                rows.extend(tuple(int(c * shade) for c in base) + (255,))
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))

def package(rel, title, version, description, icon):
    path = os.path.join(out, *rel.split("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("config.xml",
                   '<?xml version="1.0" encoding="UTF-8"?>\n<widget>\n'
                   f"  <widgetname>{title}</widgetname>\n  <ver>{version}</ver>\n"
                   f"  <description><![CDATA[{description}]]></description>\n"
                   "  <ThumbIcon>images/icon.png</ThumbIcon>\n</widget>\n")
        z.writestr("images/icon.png", png(*icon))

package("clock.zip", "Clock", "1.2", "An analogue clock with the local time",
        (100, 80, (40, 120, 220), (250, 250, 250)))
package("weather.zip", "Weather", "2.0.1", "Today's forecast and the next three days",
        (100, 80, (250, 170, 30), (255, 240, 120)))
package("games/chess.zip", "Chess", "0.9", "Play against the set-top box",
        (300, 100, (70, 70, 80), (230, 230, 230)))
package("news.zip", "News Headlines", "3.1", "Headlines from your favourite feeds",
        (16, 16, (200, 40, 50), (255, 255, 255)))
package("games/old/tetris.zip", "Tetris", "1.0", "Falling blocks",
        (90, 75, (120, 60, 180), (80, 220, 120)))
with zipfile.ZipFile(os.path.join(out, "radio.zip"), "w") as z:
    z.writestr("config.xml.spm", b"\x00" * 64)  # encrypted: titled by its file name
    z.writestr("radio.png", png(100, 80, (30, 160, 120), (255, 255, 255)))
with open(os.path.join(out, "broken.zip"), "wb") as f:
    f.write(b"not an archive")
PY
printf 'clock.zip\r\ngames\\chess.zip\r\n' >"$WORK/selected.txt"

DISPLAY_NUM=$((90 + RANDOM % 500))
Xvfb ":$DISPLAY_NUM" -screen 0 1024x640x24 -nolisten tcp >/dev/null 2>&1 &
XVFB_PID=$!
for _ in $(seq 100); do # until the server answers
  DISPLAY=":$DISPLAY_NUM" xwd -root -silent >/dev/null 2>&1 && break
  sleep 0.1
done

DISPLAY=":$DISPLAY_NUM" QT_QPA_PLATFORM=xcb unshare -n "$WORK/tovimo-widgets" &
APP_PID=$!

# Wait for the window by asking the server only (a screen grab while the program connects
# upsets its start-up).
for _ in $(seq 100); do
  DISPLAY=":$DISPLAY_NUM" xwininfo -name "Tovimo Widgets v1.1" >/dev/null 2>&1 && break
  sleep 0.1
done
sleep 1 # the first scan reads a handful of packages: let it finish
mkdir -p "$(dirname "$OUT")"
DISPLAY=":$DISPLAY_NUM" import -window "Tovimo Widgets v1.1" "$OUT"

# SIGTERM closes the window as its close box does: the selection is written, the status is 0.
kill -TERM "$APP_PID"
status=0
wait "$APP_PID" || status=$?
APP_PID=""
echo "screenshot: $OUT (program ended with status $status; selected.txt: $(tr '\r\n' '  ' <"$WORK/selected.txt"))"
