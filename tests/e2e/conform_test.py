#!/usr/bin/env python3
"""End-to-end scenarios of exact selection matching and of links to folders.

Usage: conform_test.py --exe build/<preset>/bin/tovimo-widgets --scenario NAME [--keep]
Each scenario runs in its own user and network namespace (see tests/tools/harness.py).
"""

from __future__ import annotations

import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

import harness as h  # noqa: E402
import widgetgen as g  # noqa: E402


def put(folder: str, rel: bytes, title: str) -> None:
    g.write(os.path.join(os.fsencode(folder), b"widgets", rel), g.plain_package(title))


def closed_selection(app: h.App) -> bytes:
    code = app.stop(signal.SIGTERM)
    h.check(code == 0, f"exit status {code} after SIGTERM; output:\n{app.stderr()[-3000:]}")
    with open(app.selection, "rb") as f:
        return f.read()


def rows_of(app: h.App, packages: list[tuple[bytes, str, bool]]) -> list[h.Row]:
    return h.sorted_rows(
        h.Row(os.fsdecode(rel), title, checked,
              os.path.getsize(os.path.join(os.fsencode(app.widgets), rel)))
        for rel, title, checked in packages)


# --- a byte-order mark and texts that are not UTF-8 match on their bytes ------------------------

BOM = b"\xef\xbb\xbf"
BYTE_PACKAGES = [
    # file name, title, checked by the selection file below
    (b"a.zip", "Alpha", True),
    (b"c.zip", "Charlie", False),           # the first line names it only after a BOM
    (BOM + b"c.zip", "Charlie BOM", True),  # a file whose name begins with U+FEFF
    (b"\xff.zip", "Eff", True),
    (b"\xfe.zip", "Fe", False),             # once read as U+FFFD, the same as the one above
    (b"X\xffy.zip", "Mixed", True),
    (b"\xc3\xa9\xff.zip", "Small e acute", False),  # not UTF-8: only ASCII letters fold
]


def prepare_selection_bytes(folder: str, args) -> None:
    for rel, title, _ in BYTE_PACKAGES:
        put(folder, rel, title)
    with open(os.path.join(folder, "selected.txt"), "wb") as f:
        f.write(SELECTION_BYTES)


SELECTION_BYTES = (BOM + b"C.ZIP\r\n"
                   b"\xff.ZIP\r\n"
                   b"x\xffY.zip\n"
                   b"\xc3\x89\xff.zip\r\n"
                   b"A.zip")


def run_selection_bytes(folder: str, args) -> None:
    app = h.App(folder)
    app.start()
    try:
        app.wait_listening()
        rows = rows_of(app, BYTE_PACKAGES)
        app.wait_exact_list(h.expected_list(rows, "127.0.0.1"))
        selection = closed_selection(app)
    finally:
        app.kill()
    want = h.kept_selection(rows, SELECTION_BYTES)
    h.check(selection == want, f"selected.txt after SIGTERM:\n{selection!r}\nexpected:\n{want!r}")
    print("BOM and non-UTF-8 entries checked exactly their packages; selected.txt byte-exact")


# --- a folder reached by two links is searched under each path -----------------------------------

LINKED = [b"real\\a.zip", b"link1\\a.zip", b"link2\\a.zip"]


def prepare_folder_links(folder: str, args) -> None:
    widgets = os.path.join(folder, "widgets")
    put(folder, b"real/a.zip", "Alpha")
    os.symlink("real", os.path.join(widgets, "link1"))
    os.symlink(os.path.join(widgets, "real"), os.path.join(widgets, "link2"))
    os.symlink("..", os.path.join(widgets, "real", "up"))  # a cycle: ends, adds nothing
    with open(os.path.join(folder, "selected.txt"), "wb") as f:
        f.write(b"".join(line + b"\r\n" for line in LINKED))


def run_folder_links(folder: str, args) -> None:
    app = h.App(folder)
    app.start()
    try:
        app.wait_listening()
        size = os.path.getsize(os.path.join(app.widgets, "real", "a.zip"))
        rows = [h.Row(rel.decode().replace("\\", "/"), "Alpha", True, size) for rel in LINKED]
        # The three entries differ only in their row numbers, so any order of equal titles fits.
        doc = app.wait_exact_list(h.expected_list(rows, "127.0.0.1"))
        with open(os.path.join(app.widgets, "real", "a.zip"), "rb") as f:
            data = f.read()
        for entry in h.parse_list(doc):
            path = "/" + entry["download"].split("/", 3)[3]
            status, _, body = h.http_get(path)
            h.check(status == 200 and body == data, f"{path}: {status}, {len(body)} bytes")
        selection = closed_selection(app)
    finally:
        app.kill()
    lines = selection.split(b"\r\n")
    h.check(lines[-1] == b"" and sorted(lines[:-1]) == sorted(LINKED),
            f"selected.txt after SIGTERM: {selection!r}")
    print("real, link1 and link2 each gave a row, were downloaded, and kept their ticks")


SCENARIOS = {
    "selection_bytes": (prepare_selection_bytes, run_selection_bytes),
    "folder_links": (prepare_folder_links, run_folder_links),
}

if __name__ == "__main__":
    h.main(SCENARIOS)
