#!/usr/bin/env python3
"""End-to-end: SIGINT and SIGTERM at each moment of the program's life, and a program folder
whose name is not valid UTF-8.

Usage: lifecycle_test.py --exe build/<preset>/bin/tovimo-widgets --scenario NAME [--keep]
Each scenario runs in its own user and network namespace (see tests/tools/harness.py). The
program runs headless: its boxes wait for a click that never comes, so only a signal ends them.
"""

from __future__ import annotations

import os
import shutil
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

import harness as h  # noqa: E402
import widgetgen as g  # noqa: E402

# Long enough for start-up to reach its box on a loaded machine; a signal that comes earlier
# takes the same way out, so the outcome does not depend on it.
BOX_UP_S = 2.0
# A program that ends "at once" ends well within this.
PROMPT_S = 10.0


def put(folder: str, rel: str, data: bytes) -> int:
    return g.write(os.path.join(folder, "widgets", rel), data)


def ends_promptly(app: h.App, sig: int, status: int = 0) -> None:
    start = time.monotonic()
    code = app.stop(sig, bound=PROMPT_S)
    h.check(code == status,
            f"exit status {code} after signal {sig}; output:\n{app.stderr()[-3000:]}")
    print(f"signal {sig}: exit {status} after {time.monotonic() - start:.2f} s")


def not_listening() -> bool:
    with socket.socket() as s:
        s.settimeout(1.0)
        return s.connect_ex(("127.0.0.1", h.PORT)) != 0


# --- the general error box at start-up, before the server has started ---------------------------


def prepare_box_at_start(folder: str, args) -> None:
    put(folder, "a.zip", g.plain_package("Alpha"))
    os.mkfifo(os.path.join(folder, "selected.txt"))  # exists, but is no file to read


def run_box_at_start(folder: str, args) -> None:
    app = h.App(folder)
    app.start()
    try:
        time.sleep(BOX_UP_S)
        app.check_alive()
        h.check(not_listening(), "the server started behind the start-up error box")
        ends_promptly(app, signal.SIGINT)
    finally:
        app.kill()
    # The box went as after OK, then the close ran as the close box's does: the selection it
    # could not load is written empty, and nothing ever listened.
    with open(app.selection, "rb") as f:
        h.check(f.read() == b"", "selected.txt should now be an empty file")
    h.check(not_listening(), "something listens after the end")


# --- the server's "Error" dialog --------------------------------------------------------------


def prepare_server_failed(folder: str, args) -> None:
    put(folder, "a.zip", g.plain_package("Alpha"))
    with open(os.path.join(folder, "selected.txt"), "wb") as f:
        f.write(b"a.zip\n")


def run_server_failed(folder: str, args) -> None:
    taken = socket.socket()
    taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    taken.bind(("0.0.0.0", h.PORT))
    taken.listen(1)
    app = h.App(folder)
    try:
        app.start()
        time.sleep(BOX_UP_S)
        app.check_alive()  # the dialog waits
        ends_promptly(app, signal.SIGTERM, status=1)  # a failed start, whatever ends the dialog
    finally:
        app.kill()
        taken.close()
    with open(app.selection, "rb") as f:
        h.check(f.read() == b"a.zip\n", "selected.txt changed although the start failed")
    h.check(os.path.isdir(app.widgets), "the widgets folder is gone")


# --- a close that cannot write: the box, then signals --------------------------------------------


def prepare_box_at_close(folder: str, args) -> None:
    put(folder, "a.zip", g.plain_package("Alpha"))
    put(folder, "b.zip", g.plain_package("Beta"))
    os.mkdir(os.path.join(folder, "selected.txt"))


def run_box_at_close(folder: str, args) -> None:
    app = h.App(folder)
    app.start()
    try:
        app.wait_listening()
        size = os.path.getsize(os.path.join(app.widgets, "a.zip"))
        app.wait_exact_list(h.expected_list([h.Row("a.zip", "Alpha", False, size)], "127.0.0.1"))
        # The close cannot write: the error box comes up and the program runs on.
        app.proc.send_signal(signal.SIGTERM)
        time.sleep(BOX_UP_S)
        app.check_alive()
        # A second signal takes the box down and closes again, which fails again.
        app.proc.send_signal(signal.SIGTERM)
        time.sleep(BOX_UP_S)
        app.check_alive()
        app.fetch_list()  # still serving
        # With the obstacle gone, the next signal's close goes through.
        os.rmdir(app.selection)
        ends_promptly(app, signal.SIGTERM)
    finally:
        app.kill()
    with open(app.selection, "rb") as f:
        h.check(f.read() == b"", "selected.txt should hold no tick")


# --- a program folder whose name is not valid UTF-8 ----------------------------------------------

ODD = os.fsdecode(b"dir\xff")


def prepare_odd_folder(folder: str, args) -> None:
    odd = os.path.join(folder, ODD)
    os.makedirs(os.path.join(odd, "widgets"))
    shutil.copy2(os.path.join(folder, h.EXE_NAME), os.path.join(odd, h.EXE_NAME))
    put(odd, "a.zip", g.plain_package("Alpha"))
    put(odd, "sub/b.zip", g.plain_package("Beta"))
    with open(os.path.join(odd, "selected.txt"), "wb") as f:
        f.write(b"A.ZIP\r\nsub\\b.zip\r\n")


def run_odd_folder(folder: str, args) -> None:
    app = h.App(os.path.join(folder, ODD))
    app.start()
    try:
        app.wait_listening()
        rows = [h.Row(rel, t, True, os.path.getsize(os.path.join(app.widgets, rel)))
                for rel, t in (("a.zip", "Alpha"), ("sub/b.zip", "Beta"))]
        app.wait_exact_list(h.expected_list(rows, "127.0.0.1"))
        status, headers, body = h.http_get("/widgets/1/a.zip")
        with open(os.path.join(app.widgets, "a.zip"), "rb") as f:
            h.check(status == 200 and body == f.read(), f"download of row 1: {status} {headers}")
        selection = b""
        code = app.stop(signal.SIGTERM)
        h.check(code == 0, f"exit status {code}")
        with open(app.selection, "rb") as f:
            selection = f.read()
    finally:
        app.kill()
    h.check(selection == b"a.zip\r\nsub\\b.zip\r\n", f"selected.txt: {selection!r}")
    h.check(sorted(os.listdir(folder)) == sorted([h.EXE_NAME, "widgets", ODD]),
            f"something was made beside the program folder: {os.listdir(folder)}")
    print("folder dir\\xff: both packages listed and served, selected.txt rewritten in it")


SCENARIOS = {
    "box_at_start": (prepare_box_at_start, run_box_at_start),
    "server_failed": (prepare_server_failed, run_server_failed),
    "box_at_close": (prepare_box_at_close, run_box_at_close),
    "odd_folder": (prepare_odd_folder, run_odd_folder),
}

if __name__ == "__main__":
    h.main(SCENARIOS)
