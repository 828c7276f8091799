#!/usr/bin/env python3
"""What clients get is what the administrator chose, through rescans, reloads, restarts and odd
file names, as the real executable serves it.

The program runs headless as a normal process on an ephemeral --port with --admin 127.0.0.1:0 and
a --folder of the test's own. Usage:
  chosen_test.py --exe build/<preset>/bin/tovimo-widgets --scenario NAME
Scenarios:
  rescans      2,000 published packages: lists polled through reloads and refreshes never lose
               or mix entries, and downloads by the rows of a list fetched before serve the same
               package during them
  late         a line of selected.txt for a package copied in later, moved out and back: a
               refresh and a reload publish it, and SIGTERM keeps its line
  absent       an empty widgets folder at start keeps every line through SIGTERM; the lines are
               listed as missing and one is dropped through the API; the packages come up ticked
  durable      kill -9 right after a 200 publish leaves the change in selected.txt; a write
               that fails answers 500 with the reason and changes nothing
  odd_names    a backslash and a line break in Linux file names: such packages can never be
               published and the package whose path they would take is served unharmed
"""

from __future__ import annotations

import os
import shutil
import signal
import sys
import threading
import time
import urllib.parse

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, HERE)

import admin_test as adm  # noqa: E402
import cli_test as cli  # noqa: E402
import harness as h  # noqa: E402
import widgetgen as g  # noqa: E402

RELOADED = "reload done"


def read(path: str) -> bytes:
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def entries(port: int) -> list[dict]:
    status, _, body = cli.get(port, "/widgetlist.xml")
    h.check(status == 200, f"list answer {status}")
    return h.parse_list(body)


def wait_titles(admin: adm.Admin, titles: list[str], bound: float = 60.0) -> None:
    admin.app.wait_list(admin.port, titles, bound)


def wait_count(admin: adm.Admin, line: str, times: int, bound: float = 120.0) -> None:
    deadline = time.monotonic() + bound
    while admin.app.output().splitlines().count(line) < times:
        h.check(admin.app.proc.poll() is None, f"ended:\n{admin.app.output()[-3000:]}")
        h.check(time.monotonic() < deadline,
                f"{line!r} not seen {times} times:\n{admin.app.output()[-3000:]}")
        time.sleep(0.02)


def wait_doc(admin: adm.Admin, want, bound: float = 60.0) -> dict:
    """The admin API's widget document once `want` holds for it."""
    deadline = time.monotonic() + bound
    while True:
        doc = admin.widgets()
        if want(doc):
            return doc
        h.check(time.monotonic() < deadline, f"never as expected: {doc}")
        time.sleep(0.05)


def row_path(download: str) -> str:
    return urllib.parse.urlsplit(download).path


def run_rescans(args, tmp: str) -> None:
    folder = os.path.join(tmp, "data")
    widgets = os.path.join(folder, "widgets")
    count = 2000
    made = g.generate_library(widgets, count)
    with open(os.path.join(folder, "selected.txt"), "wb") as f:
        f.write(b"".join(name.replace("/", "\\").encode() + b"\r\n" for name, _ in made))
    admin = adm.Admin(args.exe, folder, tmp, "rescans")
    try:
        admin.wait_idle(count, 300)
        first = entries(admin.port)
        h.check(len(first) == count, f"{len(first)} entries listed of {count}")
        # a sample of rows and what each serves before the reloads
        sample = first[::47]
        served = {}
        for e in sample:
            status, _, body = cli.get(admin.port, row_path(e["download"]))
            h.check(status == 200 and len(body) == e["size"], f"{e['download']}: {status}")
            served[e["download"]] = body
        before = [(e["id"], e["title"], e["download"], e["size"]) for e in first]
        problems: list[str] = []
        polls = 0
        stop = threading.Event()

        def poll() -> None:
            nonlocal polls
            while not stop.is_set():
                try:
                    now = [(e["id"], e["title"], e["download"], e["size"])
                           for e in entries(admin.port)]
                except Exception as e:  # noqa: BLE001 - told below, in the main thread
                    problems.append(f"poll {polls}: {e}")
                    return
                polls += 1
                if now != before:
                    changed = sum(a != b for a, b in zip(now, before))
                    problems.append(f"poll {polls}: {len(now)} entries, {changed} differ")

        def download() -> None:
            # the rows of the list fetched before the reloads, each the same package throughout
            i = 0
            while not stop.is_set():
                e = sample[i % len(sample)]
                i += 1
                try:
                    status, _, body = cli.get(admin.port, row_path(e["download"]))
                except Exception as error:  # noqa: BLE001 - told below, in the main thread
                    problems.append(f"{e['download']}: {error}")
                    return
                if status != 200 or body != served[e["download"]]:
                    problems.append(f"{e['download']}: {status}, {len(body)} bytes, expected "
                                    f"the {len(served[e['download']])} served before")

        workers = [threading.Thread(target=poll), threading.Thread(target=download)]
        for w in workers:
            w.start()
        try:
            for n in range(1, 3):
                admin.app.proc.send_signal(signal.SIGHUP)
                wait_count(admin, RELOADED, n, 300)
            status, doc = admin.api("POST", "refresh")
            h.check(status == 200, f"refresh: {status} {doc}")
            admin.wait_idle(count, 300)
        finally:
            stop.set()
            for w in workers:
                w.join()
        h.check(not problems, f"{len(problems)} answers differed, e.g. {problems[:3]}")
        h.check(polls >= 5, f"only {polls} lists polled during the rescans")
        h.check(admin.stop() == 0, "exit status")
    finally:
        admin.app.kill()
    print(f"rescans: {polls} lists of {count} polled through 2 reloads and a refresh, "
          "all equal to the list before; downloads by its rows served the same packages")


def run_late(args, tmp: str) -> None:
    folder = os.path.join(tmp, "data")
    widgets = os.path.join(folder, "widgets")
    g.write(os.path.join(widgets, "a.zip"), g.plain_package("Alpha"))
    late = g.plain_package("Late")
    selection = os.path.join(folder, "selected.txt")
    with open(selection, "wb") as f:
        f.write(b"a.zip\r\nlate.zip\r\n")
    admin = adm.Admin(args.exe, folder, tmp, "late")
    try:
        wait_titles(admin, ["Alpha"])
        wait_doc(admin, lambda d: not d["scanning"] and d["missing"] == ["late.zip"])
        g.write(os.path.join(widgets, "late.zip"), late)
        status, doc = admin.api("POST", "refresh")
        h.check(status == 200, f"refresh: {status} {doc}")
        wait_titles(admin, ["Alpha", "Late"])
        admin.app.proc.send_signal(signal.SIGHUP)
        wait_count(admin, RELOADED, 1)
        wait_titles(admin, ["Alpha", "Late"])
        # moved out during a deploy: the line stays, and the package comes back published
        os.rename(os.path.join(widgets, "late.zip"), os.path.join(tmp, "late.zip"))
        admin.app.proc.send_signal(signal.SIGHUP)
        wait_count(admin, RELOADED, 2)
        wait_titles(admin, ["Alpha"])
        h.check(admin.widgets()["missing"] == ["late.zip"], "late.zip is not listed as missing")
        os.rename(os.path.join(tmp, "late.zip"), os.path.join(widgets, "late.zip"))
        admin.app.proc.send_signal(signal.SIGHUP)
        wait_count(admin, RELOADED, 3)
        wait_titles(admin, ["Alpha", "Late"])
        h.check(admin.widgets()["missing"] == [], "a line is still missing")
        h.check(admin.stop() == 0, "exit status")
    finally:
        admin.app.kill()
    got = read(selection)
    h.check(got == b"a.zip\r\nlate.zip\r\n", f"selected.txt after SIGTERM: {got!r}")
    print("late: a line for a package copied in later published it at the refresh and the "
          "reloads, through a move out and back, and SIGTERM kept it")


def run_absent(args, tmp: str) -> None:
    folder = os.path.join(tmp, "data")
    widgets = os.path.join(folder, "widgets")
    os.makedirs(widgets)
    selection = os.path.join(folder, "selected.txt")
    lines = b"a.zip\r\nsub\\b.zip\r\ngone.zip\r\n"
    with open(selection, "wb") as f:
        f.write(lines)
    admin = adm.Admin(args.exe, folder, tmp, "absent")
    try:
        doc = wait_doc(admin, lambda d: "3 lines of selected.txt match no package" in d["status"])
        h.check(doc["missing"] == ["a.zip", "sub\\b.zip", "gone.zip"], f"missing {doc['missing']}")
        h.check(admin.stop() == 0, "exit status")
    finally:
        admin.app.kill()
    h.check(read(selection) == lines, f"selected.txt after SIGTERM: {read(selection)!r}")
    h.check("selected.txt: 3 entries match no package: a.zip, sub\\b.zip, gone.zip"
            in admin.app.output(), f"the log does not name them:\n{admin.app.output()}")

    # the folder is back: its packages come up published; a line is dropped through the API
    g.write(os.path.join(widgets, "a.zip"), g.plain_package("Alpha"))
    g.write(os.path.join(widgets, "sub", "b.zip"), g.plain_package("Bravo"))
    admin = adm.Admin(args.exe, folder, tmp, "absent2")
    try:
        wait_titles(admin, ["Alpha", "Bravo"])
        wait_doc(admin, lambda d: not d["scanning"] and d["missing"] == ["gone.zip"])
        status, doc = admin.api("POST", "forget", {"paths": ["nothing.zip"]})
        h.check(status == 404, f"forget of a line that is not missing: {status} {doc}")
        status, doc = admin.api("POST", "forget", {"paths": ["gone.zip"]})
        h.check(status == 200, f"forget: {status} {doc}")
        got = read(selection)
        h.check(got == b"a.zip\r\nsub\\b.zip\r\n", f"selected.txt right after the 200: {got!r}")
        h.check(admin.widgets()["missing"] == [], "the dropped line is still listed")
        h.check(admin.stop() == 0, "exit status")
    finally:
        admin.app.kill()
    print("absent: an empty folder at start kept every line through SIGTERM; they were listed "
          "as missing, came up published with the folder, and a dropped line left the file")


def run_durable(args, tmp: str) -> None:
    folder = os.path.join(tmp, "data")
    widgets = os.path.join(folder, "widgets")
    for name, title in (("a.zip", "Alpha"), ("b.zip", "Bravo")):
        g.write(os.path.join(widgets, name), g.plain_package(title))
    selection = os.path.join(folder, "selected.txt")
    changes = [("publish", {"paths": ["b.zip"]}, b"b.zip\r\n"),
               ("select-all", None, b"a.zip\r\nb.zip\r\n"),
               ("unpublish", {"paths": ["a.zip"]}, b"b.zip\r\n"),
               ("deselect-all", None, b"")]
    for name, body, want in changes:
        admin = adm.Admin(args.exe, folder, tmp, "durable-" + name)
        try:
            admin.wait_idle(2)
            status, doc = admin.api("POST", name, body)
            h.check(status == 200, f"{name}: {status} {doc}")
            os.kill(admin.app.proc.pid, signal.SIGKILL)
            admin.app.proc.wait()
        finally:
            admin.app.kill()
        got = read(selection)
        h.check(os.path.exists(selection) and got == want,
                f"{name} then kill -9: selected.txt {got!r}, expected {want!r}")

    # a selection file that cannot be replaced (a folder in its place): 500, and nothing changed
    os.remove(selection)
    os.makedirs(os.path.join(selection, "inside"))
    admin = adm.Admin(args.exe, folder, tmp, "durable-fails")
    try:
        admin.wait_idle(2)
        status, doc = admin.api("POST", "publish", {"paths": ["a.zip"]})
        h.check(status == 500 and "Unable to create file" in doc["error"]
                and "directory" in doc["error"].lower(), f"failed write: {status} {doc}")
        h.check(admin.published() == set(), "a change that was not written is kept")
        h.check(entries(admin.port) == [], "a change that was not written is served")
        admin.app.kill()
    finally:
        admin.app.kill()
    print("durable: each change was in selected.txt when its 200 came (kill -9 right after); "
          "a failed write answered 500 with the reason and changed nothing")


def run_odd_names(args, tmp: str) -> None:
    folder = os.path.join(tmp, "data")
    widgets = os.path.join(folder, "widgets")
    g.write(os.path.join(widgets, "a.zip"), g.plain_package("Alpha"))
    g.write(os.path.join(widgets, "sub", "b.zip"), g.plain_package("Real"))
    g.write(os.path.join(widgets, "sub\\b.zip"), g.plain_package("Planted"))
    g.write(os.path.join(widgets, "inj\r\na.zip"), g.plain_package("Injected"))
    selection = os.path.join(folder, "selected.txt")
    admin = adm.Admin(args.exe, folder, tmp, "odd")
    try:
        doc = admin.wait_idle(4)
        problems = {p["title"]: p["problem"] for p in doc["packages"]}
        h.check(problems["Alpha"] is None and problems["Real"] is None, f"problems {problems}")
        h.check("backslash" in (problems["Planted"] or "") and
                "line break" in (problems["Injected"] or ""), f"problems {problems}")
        status, doc = admin.api("POST", "publish", {"paths": ["sub/b.zip"]})
        h.check(status == 200, f"publish: {status} {doc}")
        wait_titles(admin, ["Real"])
        status, doc = admin.api("POST", "select-all")
        h.check(status == 200, f"select-all: {status} {doc}")
        wait_titles(admin, ["Alpha", "Real"])
        h.check(read(selection) == b"a.zip\r\nsub\\b.zip\r\n", f"selected.txt {read(selection)!r}")
        published = {p["title"] for p in admin.widgets()["packages"] if p["published"]}
        h.check(published == {"Alpha", "Real"}, f"published {published}")
        admin.app.proc.send_signal(signal.SIGHUP)
        wait_count(admin, RELOADED, 1)
        wait_titles(admin, ["Alpha", "Real"])
        # the real package's download is its own bytes
        real = next(e for e in entries(admin.port) if e["title"] == "Real")
        status, _, body = cli.get(admin.port, row_path(real["download"]))
        h.check(status == 200 and body == read(os.path.join(widgets, "sub", "b.zip")),
                f"download of Real: {status}, {len(body)} bytes")
        h.check(admin.stop() == 0, "exit status")
    finally:
        admin.app.kill()
    h.check(read(selection) == b"a.zip\r\nsub\\b.zip\r\n", f"selected.txt {read(selection)!r}")
    out = admin.app.output()
    for name in ("widgets/sub\\b.zip: cannot be published: ",
                 "widgets/inj\\x0d\\x0aa.zip: cannot be published: "):
        h.check(name in out, f"no log line {name!r}:\n{out}")
    print("odd_names: packages named with a backslash or a line break can never be published; "
          "the package at the path they would take is published and served unharmed")


SCENARIOS = {"rescans": run_rescans, "late": run_late, "absent": run_absent,
             "durable": run_durable, "odd_names": run_odd_names}


def main() -> None:
    cli.SCENARIOS = SCENARIOS
    cli.main()


if __name__ == "__main__":
    main()
