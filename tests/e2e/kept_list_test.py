#!/usr/bin/env python3
"""The widget list stays fresh while mounts come and go and links on the way are retargeted.

Usage: kept_list_test.py --exe build/<preset>/bin/tovimo-widgets --scenario NAME [--keep]
The headless program runs on port 80 in a user, mount and network namespace of its own
(`unshare -rmn`), so the test mounts and unmounts beside it without touching the host.
Scenarios:
  mounts      bind mounts over a package, tmpfs over a sub-folder and over the widgets folder,
              a mount over the program's folder, the unmount of a mount there at start, and a
              bind mount followed by SIGHUP after which the package grows
  link_swaps  widgets -> releases/current -> r1: the link retargeted (ln -sfn, a rename over
              it, deleted and made again), the first link retargeted, the folder above renamed,
              with SIGHUPs between and packages growing in the new target afterwards
After every step the list is asked for twice (the second may be the document kept from the
first) and each listed size must be the size of the file when the request was made, -1 when
there is none.
"""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

import harness as h  # noqa: E402
import widgetgen as g  # noqa: E402

PACKAGES = ["a.zip", "sub/b.zip", "pre/c.zip"]  # each id names one package
COUNTS = re.compile(r"\d+ widgets found, \d+ published")


def size_of(path: str) -> int:
    try:
        return os.stat(path).st_size
    except OSError:
        return -1


def grow(path: str, by: int = 100) -> None:
    with open(path, "ab") as f:
        f.write(b"\0" * by)


def run(*command: str) -> None:
    done = subprocess.run(command, capture_output=True)
    h.check(done.returncode == 0, f"{' '.join(command)}: {done.stderr.decode().strip()}")


def check_list(app: h.App, step: str, rels: list[str], want_listed: bool = True) -> None:
    """Asks twice; every size must be the file's at the request, every row in `rels` listed."""
    for ask in ("", ", asked again"):
        before = {r: size_of(os.path.join(app.widgets, r)) for r in rels}
        entries = h.parse_list(app.fetch_list())
        after = {r: size_of(os.path.join(app.widgets, r)) for r in rels}
        h.check(before == after, f"{step}: the files changed during the request")
        by_id = {e["id"]: e["size"] for e in entries}
        for rel in rels:
            ident = h.safe_name(h.file_name_only(h.rel_text(rel)))
            if ident not in by_id:
                h.check(not want_listed, f"{step}{ask}: {rel} not listed: {by_id}")
                continue
            h.check(by_id[ident] == before[rel],
                    f"{step}{ask}: {rel} listed with size {by_id[ident]}, the file has "
                    f"{before[rel]}")


def counts_seen(app: h.App) -> int:
    return sum(1 for line in app.stderr().splitlines() if COUNTS.fullmatch(line))


def reload(app: h.App) -> None:
    """SIGHUP, then waits for the scan it starts to end."""
    seen = counts_seen(app)
    os.kill(app.pid, signal.SIGHUP)
    deadline = time.monotonic() + 30
    while counts_seen(app) <= seen:
        app.check_alive()
        h.check(time.monotonic() < deadline, f"no scan ended after SIGHUP:\n{app.stderr()}")
        time.sleep(0.02)


def start(app: h.App) -> None:
    app.start("--headless", "--quiet")
    app.wait_listening()
    deadline = time.monotonic() + 30
    while counts_seen(app) == 0:
        app.check_alive()
        h.check(time.monotonic() < deadline, f"the first scan did not end:\n{app.stderr()}")
        time.sleep(0.02)


def stop(app: h.App) -> None:
    code = app.stop(signal.SIGTERM)
    h.check(code == 0, f"exit status {code} after SIGTERM; output:\n{app.stderr()[-3000:]}")


def selection_of(folder: str, rels: list[str]) -> None:
    with open(os.path.join(folder, "selected.txt"), "wb") as f:
        f.write(b"".join(h.rel_text(r) + b"\r\n" for r in rels))


# --- mounts -------------------------------------------------------------------------------------


def prepare_mounts(folder: str, args) -> None:
    for i, rel in enumerate(PACKAGES):
        g.write(os.path.join(folder, "widgets", rel), g.plain_package(f"Package {i}"))
    for name, title in (("other.zip", "Other"), ("other2.zip", "Other two")):
        g.write(os.path.join(folder, "outside", name), g.plain_package(title, description="x" * 50))
    g.write(os.path.join(folder, "outside", "tmp-c.zip"), g.plain_package("Pre", description="y"))
    g.write(os.path.join(folder, "above", "widgets", "a.zip"), g.plain_package("Above"))
    selection_of(folder, PACKAGES)


def run_mounts(folder: str, args) -> None:
    app = h.App(folder)
    w = app.widgets
    outside = os.path.join(folder, "outside")
    # A mount that is there at start: a tmpfs over pre/ with another c.zip in it.
    run("mount", "-t", "tmpfs", "pre", os.path.join(w, "pre"))
    with open(os.path.join(outside, "tmp-c.zip"), "rb") as src:
        g.write(os.path.join(w, "pre", "c.zip"), src.read())
    start(app)
    try:
        check_list(app, "at start", PACKAGES)
        steps = [
            ("a bind mount over a package",
             lambda: run("mount", "--bind", os.path.join(outside, "other.zip"),
                         os.path.join(w, "a.zip"))),
            ("the bound file grows", lambda: grow(os.path.join(outside, "other.zip"))),
            ("grows through the mount", lambda: grow(os.path.join(w, "a.zip"))),
            ("its unmount", lambda: run("umount", os.path.join(w, "a.zip"))),
            ("the package under it grows", lambda: grow(os.path.join(w, "a.zip"))),
            ("a tmpfs over a sub-folder",
             lambda: run("mount", "-t", "tmpfs", "sub", os.path.join(w, "sub"))),
            ("a package made in it", lambda: g.write(os.path.join(w, "sub", "b.zip"), b"b" * 7)),
            ("it grows", lambda: grow(os.path.join(w, "sub", "b.zip"))),
            ("the tmpfs unmounted", lambda: run("umount", os.path.join(w, "sub"))),
            ("the mount from before the start unmounted",
             lambda: run("umount", os.path.join(w, "pre"))),
            ("the package it hid grows", lambda: grow(os.path.join(w, "pre", "c.zip"))),
            ("a tmpfs over the widgets folder", lambda: run("mount", "-t", "tmpfs", "w", w)),
            ("a package made in it", lambda: g.write(os.path.join(w, "a.zip"), b"a" * 9)),
            ("it grows", lambda: grow(os.path.join(w, "a.zip"))),
            ("the tmpfs unmounted", lambda: run("umount", w)),
            ("a bind mount over the program's folder",
             lambda: run("mount", "--bind", os.path.join(folder, "above"), folder)),
            ("a package grows there", lambda: grow(os.path.join(w, "a.zip"))),
            ("that mount gone", lambda: run("umount", folder)),
        ]
        for step, make in steps:
            make()
            check_list(app, step, PACKAGES, want_listed=False)
        # Watches set anew by the rescan must be on the file the mount shows, not the hidden one.
        run("mount", "--bind", os.path.join(outside, "other2.zip"), os.path.join(w, "a.zip"))
        reload(app)
        check_list(app, "a bind mount, then SIGHUP", PACKAGES)
        for step, path in (("the bound file grows", os.path.join(outside, "other2.zip")),
                           ("grows again through the mount", os.path.join(w, "a.zip"))):
            grow(path)
            check_list(app, f"{step} after SIGHUP", PACKAGES)
        reload(app)
        grow(os.path.join(outside, "other2.zip"))
        check_list(app, "grows after a second SIGHUP", PACKAGES)
        stop(app)
    finally:
        app.kill()
    print(f"{len(steps) + 4} mount changes: every listed size was the file's at the request")


# --- links on the way to the widgets folder ------------------------------------------------------


def prepare_link_swaps(folder: str, args) -> None:
    releases = os.path.join(folder, "releases")
    for n, release in enumerate(("r1", "r2", "r3")):
        for i, rel in enumerate(PACKAGES[:2]):
            g.write(os.path.join(releases, release, rel),
                    g.plain_package(f"Package {i}", description="z" * (10 * n + i)))
    os.rmdir(os.path.join(folder, "widgets"))
    os.symlink("r1", os.path.join(releases, "current"))
    os.symlink("releases/current", os.path.join(folder, "widgets"))
    selection_of(folder, PACKAGES[:2])


def retarget(link: str, target: str) -> None:
    """As `ln -sfn` does it: a new link renamed over the old one."""
    run("ln", "-sfn", target, link)


def rename_over(link: str, target: str) -> None:
    fresh = link + ".new"
    os.symlink(target, fresh)
    os.rename(fresh, link)


def run_link_swaps(folder: str, args) -> None:
    app = h.App(folder)
    releases = os.path.join(folder, "releases")
    current = os.path.join(releases, "current")
    rels = PACKAGES[:2]
    start(app)

    def in_widgets(rel: str) -> str:
        return os.path.join(app.widgets, rel)

    try:
        check_list(app, "at start", rels)
        steps = [
            ("ln -sfn r2 releases/current", lambda: retarget(current, "r2")),
            ("a package grows in r2", lambda: grow(in_widgets("a.zip"))),
            ("SIGHUP", lambda: reload(app)),
            ("another package grows in r2", lambda: grow(in_widgets("sub/b.zip"))),
            ("SIGHUP again", lambda: reload(app)),
            ("it grows again", lambda: grow(in_widgets("sub/b.zip"))),
            ("a package goes", lambda: os.remove(in_widgets("a.zip"))),
            ("a link renamed over releases/current, to r1", lambda: rename_over(current, "r1")),
            ("a package grows in r1", lambda: grow(in_widgets("sub/b.zip"))),
            ("releases/current deleted", lambda: os.remove(current)),
            ("and made again, to r3", lambda: os.symlink("r3", current)),
            ("a package grows in r3", lambda: grow(in_widgets("a.zip"))),
            ("the widgets link retargeted to releases/r1",
             lambda: retarget(app.widgets, "releases/r1")),
            ("a package grows in r1", lambda: grow(in_widgets("a.zip"))),
            ("back through releases/current", lambda: rename_over(app.widgets, "releases/current")),
            ("SIGHUP", lambda: reload(app)),
            ("the releases folder renamed and another put in its place",
             lambda: (os.rename(releases, releases + ".old"),
                      os.makedirs(os.path.join(releases, "r4", "sub")),
                      os.symlink("r4", current),
                      g.write(os.path.join(releases, "r4", "a.zip"), b"4" * 44))),
            ("a package made in the new one",
             lambda: g.write(os.path.join(releases, "r4", "sub", "b.zip"), b"5" * 55)),
            ("SIGHUP", lambda: reload(app)),
            ("a package grows there", lambda: grow(in_widgets("sub/b.zip"))),
        ]
        for step, make in steps:
            make()
            check_list(app, step, rels, want_listed=False)
        stop(app)
    finally:
        app.kill()
    print(f"{len(steps)} changes of the links on the way: every listed size was the file's")


SCENARIOS = {
    "mounts": (prepare_mounts, run_mounts),
    "link_swaps": (prepare_link_swaps, run_link_swaps),
}

if __name__ == "__main__":
    h.main(SCENARIOS, modes=("-rmn", "-mn"))
