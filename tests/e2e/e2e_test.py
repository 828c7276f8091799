#!/usr/bin/env python3
"""End-to-end scenarios: the real executable, a real widgets folder, real clients on port 80.

Usage: e2e_test.py --exe build/<preset>/bin/tovimo-widgets --scenario NAME [--keep]
Each scenario runs in its own network namespace, with a user namespace where one can be made
(see tests/tools/harness.py).
"""

from __future__ import annotations

import os
import re
import random
import signal
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

import harness as h  # noqa: E402
import widgetgen as g  # noqa: E402

W = "widgets"


def put(folder: str, rel: str, data: bytes) -> int:
    return g.write(os.path.join(folder, W, rel), data)


def file_bytes(app: h.App, rel: str) -> bytes:
    with open(os.path.join(app.widgets, rel), "rb") as f:
        return f.read()


def verify_downloads(app: h.App, rows: list[h.Row], doc: bytes, host: str) -> int:
    """Downloads every listed package by its address, with http.client and with curl, and
    compares bytes and sizes with the files. Returns the number of downloads made."""
    entries = h.parse_list(doc)
    listed = [(i, r) for i, r in enumerate(rows, 1) if r.checked]
    h.check(len(entries) == len(listed), f"{len(entries)} entries, {len(listed)} checked rows")
    made = 0
    with tempfile.TemporaryDirectory() as tmp:
        for (number, row), entry in zip(listed, entries):
            want = file_bytes(app, row.rel)
            h.check(entry["size"] == len(want), f"{row.rel}: size {entry['size']} listed, "
                                                f"file has {len(want)}")
            url = urllib.parse.urlsplit(entry["download"])
            h.check(url.hostname == host.strip("[]") and url.port is None,
                    f"address {entry['download']} does not name {host} without a port")
            h.check(url.path.startswith(f"/widgets/{number}/"), f"{entry['download']} row")
            status, headers, body = h.http_get(url.path, host.strip("[]"))
            h.check(status == 200, f"{url.path}: status {status}")
            h.check(headers.get("content-type") == "application/zip", f"{headers}")
            h.check(headers.get("content-length") == str(len(want)), f"{headers}")
            h.check(body == want, f"{url.path}: {len(body)} bytes differ from the file")
            out = os.path.join(tmp, f"{number}.zip")
            status, body = h.curl(entry["download"], out)
            h.check(status == 200 and body == want, f"curl {entry['download']}: {status}, "
                                                    f"{len(body)} bytes")
            with urllib.request.urlopen(entry["download"], timeout=10) as resp:
                h.check(resp.read() == want, f"urllib {entry['download']}")
            made += 3
        if listed:
            number, row = listed[0]
            got, how = h.raw_exchange(f"GET /widgets/{number}/x.zip HTTP/1.1\r\n"
                                      f"Host: {host}\r\n\r\n".encode(), host.strip("[]"))
            want = h.answer("200 OK", "application/zip", file_bytes(app, row.rel))
            h.check(got == want and how == "closed",
                    f"whole download answer differs ({how}): {got[:200]!r}")
    return made


def refused(app: h.App, number: int, host: str = "127.0.0.1") -> None:
    got, how = h.raw_exchange(f"GET /widgets/{number}/x.zip HTTP/1.1\r\n\r\n".encode(), host)
    h.check(got == h.NOT_FOUND and how == "closed",
            f"row {number} should be refused with 404, got {got!r} ({how})")


def stop_and_read_selection(app: h.App, sig: int) -> bytes:
    code = app.stop(sig)
    h.check(code == 0, f"exit status {code} after signal {sig}; output:\n{app.stderr()[-3000:]}")
    with open(app.selection, "rb") as f:
        return f.read()


# --- first scan ticked from selected.txt, nested folders, encrypted, downloads, SIGTERM ----------

SEL_ROWS = [
    # rel, title, checked by the selection file below
    ("clock.zip", "Desk Clock", True),
    ("games/chess.zip", "Chess Master", True),
    ("games/old/go.ZIP", "go board", True),
    ("weather/weather-now.zip", "Weather Now", False),
    ("secret/My.Widget.zip", "My.Widget", True),
    ("news/Café-news.zip", "Café News", True),
    ("broken.zip", None, True),
    ("tools/unticked.zip", "Zeta Tool", False),
]


def prepare_selection(folder: str, args) -> None:
    for rel, title, _ in SEL_ROWS:
        if rel == "broken.zip":
            put(folder, rel, b"PK\x03\x04 not really an archive")
        elif rel.startswith("secret/"):
            put(folder, rel, g.encrypted_package(((95, 78), (85, 70), (115, 95))))
        else:
            put(folder, rel, g.plain_package(title, "1.2", f"About {title}",
                                             icon=(64, 48), folder="w/"))
    with open(os.path.join(folder, "selected.txt"), "wb") as f:
        f.write(b"CLOCK.zip\r\n"            # other letter case
                b"GAMES\\CHESS.ZIP\r\n"
                b"games\\old\\go.ZIP\r\n"
                b"games\\old\\go.ZIP\r\n"   # the same line twice
                b"missing.zip\r\n"          # no such package
                b"games/chess.zip\r\n"      # a slash is not a backslash
                b"weather\\weather-now.zip \r\n"  # a trailing space counts
                b"secret\\my.widget.zip\n"
                + "news\\CAFÉ-NEWS.zip".encode() + b"\r\n"  # non-ASCII letter case
                b"broken.zip")              # last line without a line end


def sel_rows(app: h.App) -> list[h.Row]:
    return h.sorted_rows(h.Row(rel, title, checked, os.path.getsize(os.path.join(app.widgets, rel)))
                         for rel, title, checked in SEL_ROWS)


def run_selection(folder: str, args) -> None:
    with open(os.path.join(folder, "selected.txt"), "rb") as f:
        original = f.read()
    app = h.App(folder)
    app.start()
    try:
        waited = app.wait_listening()
        rows = sel_rows(app)
        doc = app.wait_exact_list(h.expected_list(rows, "127.0.0.1"))
        print(f"listening after {waited:.2f} s; list complete, {len(doc)} bytes")
        made = verify_downloads(app, rows, doc, "127.0.0.1")
        print(f"{made} downloads compared byte for byte")
        status, body = h.curl("http://127.0.0.1/widgetlist.xml")
        h.check(status == 200 and body == doc, "curl sees another list")
        for number, row in enumerate(rows, 1):
            if not row.checked:
                refused(app, number)
        refused(app, 0)
        n = len(rows)
        got, _ = h.raw_exchange(f"GET /widgets/{n + 1}/x.zip HTTP/1.1\r\n\r\n".encode())
        h.check(got == h.error_500(f"Index Out of range Cell[Col=4 Row={n + 1}]".encode()),
                f"row N+1: {got!r}")
        selection = stop_and_read_selection(app, signal.SIGTERM)
    finally:
        app.kill()
    want = h.kept_selection(rows, original)
    h.check(selection == want, f"selected.txt after SIGTERM:\n{selection!r}\nexpected\n{want!r}")
    print("SIGTERM: exit 0, selected.txt rewritten in row order with CR LF")


# --- a package that cannot be opened and one deleted after the scan -----------------------------


def prepare_vanishing(folder: str, args) -> None:
    put(folder, "apple.zip", g.plain_package("Apple"))
    put(folder, "fruit/banana.zip", g.plain_package("Banana", icon=(90, 70)))
    put(folder, "locked.zip", g.plain_package("Locked Away"))
    put(folder, "cherry.zip", g.plain_package("Cherry"))
    locked = h.lock_file(os.path.join(folder, W, "locked.zip"))
    with open(os.path.join(folder, "locked.flag"), "w") as f:
        f.write("1" if locked else "0")
    with open(os.path.join(folder, "selected.txt"), "wb") as f:
        f.write(b"apple.zip\r\nfruit\\banana.zip\r\nlocked.zip\r\n")


def run_vanishing(folder: str, args) -> None:
    app = h.App(folder)
    with open(os.path.join(folder, "locked.flag")) as f:
        locked = f.read() == "1"
    size = os.path.getsize  # the folder is readable, so the locked file can be measured
    app.start()
    try:
        app.wait_listening()
        rows = h.sorted_rows([
            h.Row("apple.zip", "Apple", True, size(os.path.join(app.widgets, "apple.zip"))),
            h.Row("fruit/banana.zip", "Banana", True,
                  size(os.path.join(app.widgets, "fruit/banana.zip"))),
            h.Row("locked.zip", None if locked else "Locked Away", True,
                  size(os.path.join(app.widgets, "locked.zip"))),
            h.Row("cherry.zip", "Cherry", False, size(os.path.join(app.widgets, "cherry.zip")))])
        app.wait_exact_list(h.expected_list(rows, "127.0.0.1"))
        number = {r.rel: i for i, r in enumerate(rows, 1)}

        if locked:
            got, _ = h.raw_exchange(f"GET /widgets/{number['locked.zip']}/locked.zip HTTP/1.1"
                                    "\r\n\r\n".encode())
            h.check(got == h.error_500(b'Unable to open file "' + app.widgets_text +
                                       b'locked.zip"'), f"locked package: {got!r}")
            print("unreadable package: listed untitled, its download answers 500")

        os.remove(os.path.join(app.widgets, "apple.zip"))
        grown = os.path.join(app.widgets, "fruit", "banana.zip")
        with open(grown, "ab") as f:
            f.write(b"\0" * 1000)  # after the end record: still a file to serve, now larger
        rows = [h.Row(r.rel, r.title, r.checked,
                      -1 if r.rel == "apple.zip" else size(os.path.join(app.widgets, r.rel)))
                for r in rows]
        doc = app.fetch_list()
        h.check(doc == h.expected_list(rows, "127.0.0.1"),
                f"list after deleting apple.zip:\n{doc.decode()}")
        got, how = h.raw_exchange(f"GET /widgets/{number['apple.zip']}/apple.zip HTTP/1.1\r\n"
                                  "\r\n".encode())
        h.check(got == h.error_500(b'Unable to open file "' + app.widgets_text + b'apple.zip"'),
                f"deleted package: {got!r} ({how})")
        status, headers, body = h.http_get(f"/widgets/{number['fruit/banana.zip']}/banana.zip")
        h.check(status == 200 and body == file_bytes(app, "fruit/banana.zip"),
                "the grown package is not served whole")
        refused(app, number["cherry.zip"])
        print('deleted package: size "-1" in the list, its download answers 500')
        selection = stop_and_read_selection(app, signal.SIGTERM)
    finally:
        app.kill()
    want = b"".join(h.rel_text(r.rel) + b"\r\n" for r in rows if r.checked)
    h.check(selection == want, f"selected.txt {selection!r}, expected {want!r}")


# --- IPv6 -------------------------------------------------------------------------------------


def prepare_ipv6(folder: str, args) -> None:
    put(folder, "v6/one.zip", g.plain_package("One"))
    put(folder, "two.zip", g.encrypted_package())
    put(folder, "three.zip", g.plain_package("Three"))
    with open(os.path.join(folder, "selected.txt"), "wb") as f:
        f.write(b"v6\\one.zip\r\ntwo.zip\r\n")


def run_ipv6(folder: str, args) -> None:
    import socket
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
    except OSError as e:
        raise h.Skip(f"no IPv6 loopback here: {e}")
    app = h.App(folder)
    app.start()
    try:
        app.wait_listening("::1")
        app.wait_listening("127.0.0.1")
        rows = h.sorted_rows([
            h.Row("v6/one.zip", "One", True, os.path.getsize(os.path.join(app.widgets, "v6/one.zip"))),
            h.Row("two.zip", "two", True, os.path.getsize(os.path.join(app.widgets, "two.zip"))),
            h.Row("three.zip", "Three", False,
                  os.path.getsize(os.path.join(app.widgets, "three.zip")))])
        doc6 = app.wait_exact_list(h.expected_list(rows, "[::1]"), host="::1")
        doc4 = app.fetch_list("127.0.0.1")
        h.check(doc4 == h.expected_list(rows, "127.0.0.1"), f"IPv4 list:\n{doc4.decode()}")
        made = verify_downloads(app, rows, doc6, "[::1]")
        status, body = h.curl("http://[::1]/widgetlist.xml")
        h.check(status == 200 and body == doc6, "curl over IPv6 sees another list")
        refused(app, [i for i, r in enumerate(rows, 1) if not r.checked][0], "::1")
        got, how = h.raw_exchange(b"HEAD /widgetlist.xml HTTP/1.1\r\n\r\n", "::1")
        h.check(got == h.answer("200 OK", "application/xml", doc6)[:-len(doc6)],
                f"HEAD over IPv6: {got!r}")
        print(f"IPv6: list with [::1] addresses, {made} downloads compared")
        code = app.stop(signal.SIGTERM)
        h.check(code == 0, f"exit status {code}")
    finally:
        app.kill()


# --- SIGINT, and a first run without selected.txt ----------------------------------------------


def prepare_sigint(folder: str, args) -> None:
    put(folder, "b.zip", g.plain_package("Alpha"))
    put(folder, "a.zip", g.plain_package("Beta"))
    put(folder, "c.zip", g.plain_package("Gamma"))
    with open(os.path.join(folder, "selected.txt"), "wb") as f:
        f.write(b"a.zip\nB.ZIP\n")  # lone LF line ends


def run_sigint(folder: str, args) -> None:
    app = h.App(folder)
    app.start()
    try:
        app.wait_listening()
        rows = [h.Row(rel, t, rel != "c.zip", os.path.getsize(os.path.join(app.widgets, rel)))
                for rel, t in (("b.zip", "Alpha"), ("a.zip", "Beta"), ("c.zip", "Gamma"))]
        app.wait_exact_list(h.expected_list(rows, "127.0.0.1"))
        selection = stop_and_read_selection(app, signal.SIGINT)
    finally:
        app.kill()
    h.check(selection == b"b.zip\r\na.zip\r\n", f"selected.txt after SIGINT: {selection!r}")
    print("SIGINT: exit 0, selected.txt holds b.zip then a.zip (title order), CR LF")


def prepare_no_selection(folder: str, args) -> None:
    put(folder, "only.zip", g.plain_package("Only"))


def run_no_selection(folder: str, args) -> None:
    app = h.App(folder)
    app.start()
    try:
        app.wait_listening()
        size = os.path.getsize(os.path.join(app.widgets, "only.zip"))
        # nothing is checked, so the list stays empty: wait for the scan through a download
        rows = [h.Row("only.zip", "Only", False, size)]
        app.wait_exact_list(h.expected_list(rows, "127.0.0.1"))
        deadline = time.monotonic() + 30
        while True:
            got, _ = h.raw_exchange(b"GET /widgets/1/only.zip HTTP/1.1\r\n\r\n")
            if got == h.NOT_FOUND:
                break
            h.check(time.monotonic() < deadline, f"row 1 never appeared: {got!r}")
            time.sleep(0.05)
        h.check(not os.path.exists(app.selection), "selected.txt appeared before the close")
        selection = stop_and_read_selection(app, signal.SIGTERM)
    finally:
        app.kill()
    h.check(selection == b"", f"selected.txt should be empty, holds {selection!r}")
    print("no selected.txt at start: nothing listed, an empty selected.txt written at the end")


# --- SIGTERM while the first scan is still running ----------------------------------------------

SLOW_COUNT = 150


def prepare_close_during_scan(folder: str, args) -> None:
    # large icons make every package take a while to read, so the scan is still running
    for i in range(SLOW_COUNT):
        put(folder, f"slow/p{i:03d}.zip", g.plain_package(f"Slow {i:03d}", icon=(1500, 1200)))
    with open(os.path.join(folder, "selected.txt"), "wb") as f:
        for i in range(0, SLOW_COUNT, 2):
            f.write(f"SLOW\\P{i:03d}.ZIP\r\n".encode())
        f.write(b"gone\\away.zip\r\n")


def run_close_during_scan(folder: str, args) -> None:
    app = h.App(folder)
    app.start()
    try:
        app.wait_listening()
        # the signal goes as soon as the first checked rows show, while the rest are unread
        listed = len(h.parse_list(app.wait_list(lambda d: len(h.parse_list(d)) > 0, bound=60)))
        signalled = time.monotonic()
        selection = stop_and_read_selection(app, signal.SIGTERM)
        took = time.monotonic() - signalled
    finally:
        app.kill()
    h.check(listed < SLOW_COUNT // 2, "the scan had finished before the signal: make it slower")
    lines = selection.split(b"\r\n")
    h.check(selection == b"" or selection.endswith(b"\r\n"), "last line without CR LF")
    lines = [x.lower() for x in lines[:-1]]
    h.check(b"\n" not in selection.replace(b"\r\n", b""), "a line end other than CR LF")
    present = {f"slow\\p{i:03d}.zip".encode() for i in range(0, SLOW_COUNT, 2)}
    h.check(present <= set(lines), f"ticks lost: {sorted(present - set(lines))[:5]}")
    h.check(set(lines) <= present | {b"gone\\away.zip"}, f"unexpected lines {lines[:5]}")
    h.check(len(lines) == len(set(lines)), "a line written twice")
    print(f"SIGTERM with {listed} of {SLOW_COUNT // 2} checked packages listed: ended after "
          f"{took:.1f} s, every tick kept ({len(lines)} lines)")


# --- clients at work while the first scan fills and sorts the catalogue --------------------------

LOAD_COUNT = 300


def prepare_scan_under_load(folder: str, args) -> None:
    made = g.generate_library(os.path.join(folder, W), LOAD_COUNT, seed=4)
    with open(os.path.join(folder, "selected.txt"), "wb") as f:
        for i, (rel, _) in enumerate(made):
            if i % 3:
                f.write(h.rel_text(rel) + b"\r\n")
    with open(os.path.join(folder, "library.py"), "w") as f:
        f.write(repr(made))


def run_scan_under_load(folder: str, args) -> None:
    import hashlib
    with open(os.path.join(folder, "library.py")) as f:
        made = eval(f.read())
    app = h.App(folder)
    rows = h.sorted_rows(h.Row(rel, title, i % 3 != 0,
                               os.path.getsize(os.path.join(folder, W, rel)))
                         for i, (rel, title) in enumerate(made))
    files = {hashlib.sha256(file_bytes(app, rel)).digest() for rel, _ in made}
    final = h.expected_list(rows, "127.0.0.1")
    stop = threading.Event()
    seen = {"lists": 0, "downloads": 0, "refused": 0, "partial": 0}
    errors: list[str] = []
    lock = threading.Lock()

    def client(seed: int) -> None:
        rng = random.Random(seed)
        while not stop.is_set():
            try:
                doc = app.fetch_list()
                entries = h.parse_list(doc)  # well-formed in every state of the catalogue
                with lock:
                    seen["lists"] += 1
                    seen["partial"] += doc != final
                for e in rng.sample(entries, min(3, len(entries))):
                    path = urllib.parse.urlsplit(e["download"]).path
                    got, _ = h.raw_exchange(f"GET {path} HTTP/1.1\r\n\r\n".encode())
                    head, _, body = got.partition(b"\r\n\r\n")
                    with lock:
                        if got.startswith(b"HTTP/1.1 200 OK\r\n"):
                            seen["downloads"] += 1
                            if hashlib.sha256(body).digest() not in files:
                                errors.append(f"{path}: {len(body)} bytes of no package")
                        elif got == h.NOT_FOUND or got.startswith(
                                b"HTTP/1.1 500 Internal Server Error\r\n"):
                            seen["refused"] += 1  # the row moved on or went during the scan
                        else:
                            errors.append(f"{path}: {got[:200]!r}")
            except Exception as e:  # noqa: BLE001 - every failure is a finding
                with lock:
                    errors.append(f"{type(e).__name__}: {e}")
                return

    app.start()
    try:
        app.wait_listening()
        workers = [threading.Thread(target=client, args=(i,)) for i in range(4)]
        for w in workers:
            w.start()
        try:
            app.wait_exact_list(final, bound=300)
        finally:
            stop.set()
            for w in workers:
                w.join()
        h.check(not errors, "clients during the scan:\n" + "\n".join(errors[:20]))
        made_downloads = verify_downloads(app, rows, final, "127.0.0.1")
        print(f"during the scan of {LOAD_COUNT} packages: {seen['lists']} lists "
              f"({seen['partial']} of a catalogue still filling), {seen['downloads']} downloads "
              f"of whole packages, {seen['refused']} refused as rows moved; afterwards "
              f"{made_downloads} downloads compared")
        code = app.stop(signal.SIGTERM)
        h.check(code == 0, f"exit status {code}:\n{app.stderr()[-3000:]}")
    finally:
        app.kill()


# --- the hostile widgets folder -------------------------------------------------------------------


def prepare_hostile(folder: str, args) -> None:
    widgets = os.path.join(folder, W)
    items = g.hostile_folder(widgets)
    locked_dir = os.path.join(widgets, "locked")
    size = g.write(os.path.join(locked_dir, "hidden-away.zip"), g.plain_package("Locked In"))
    if h.lock_file(locked_dir):
        items.append(g.Hostile("locked/hidden-away.zip", "inside an unreadable folder", None,
                               row=False))
    else:  # the namespace could read it: it is an ordinary package then
        items.append(g.Hostile("locked/hidden-away.zip", "in a folder", "Locked In",
                               size=size))
    with open(os.path.join(folder, "selected.txt"), "wb") as f:
        for it in items:
            if it.row:
                f.write(h.rel_text(it.rel) + b"\r\n")
    with open(os.path.join(folder, "items.py"), "w") as f:
        f.write(repr([(it.rel, it.kind, it.title, it.row, tuple(it.either), it.size)
                      for it in items]))


def in_title_order(entries: list[dict], known: dict[str, bytes]) -> bool:
    """Whether the entries whose original title is known stand in the catalogue's title order.

    The list shows titles through SafeName, which changes their order (a space becomes "_"),
    so the order is judged on the titles the packages really have."""
    titles = [known[e["id"]] for e in entries if e["id"] in known and
              e["title"] == h.safe_name(known[e["id"]])]
    return all(h.title_compare(a, b) <= 0 for a, b in zip(titles, titles[1:]))


def run_hostile(folder: str, args) -> None:
    with open(os.path.join(folder, "items.py")) as f:
        items = [g.Hostile(*x[:4], either=x[4], size=x[5]) for x in eval(f.read())]
    # a name with a backslash or a line break cannot be kept in selected.txt: never published
    with open(os.path.join(folder, "selected.txt"), "rb") as f:
        original = f.read()
    every = [it for it in items if it.row]
    rows = [it for it in every if not any(c in it.rel for c in "\\\r\n")]
    ids = {}
    for it in rows:
        ids.setdefault(h.safe_name(h.file_name_only(h.rel_text(it.rel))), []).append(it)
    app = h.App(folder)
    started = time.monotonic()
    app.start()
    try:
        app.wait_listening()

        known = {ident: h.fs_bytes(its[0].title) for ident, its in ids.items()
                 if len(its) == 1 and its[0].title and not its[0].either}

        def complete(doc: bytes) -> bool:
            # every row is there and sorted: the scan has finished
            entries = h.parse_list(doc)
            return len(entries) == len(rows) and in_title_order(entries, known)

        doc = app.wait_list(complete, bound=240)
        scanned = time.monotonic() - started
        entries = h.parse_list(doc)
        numbers = sorted(int(urllib.parse.urlsplit(e["download"]).path.split("/")[2])
                         for e in entries)
        h.check(len(set(numbers)) == len(rows) and set(numbers) <= set(range(1, len(every) + 1)),
                "row numbers are not distinct rows of 1..N")
        problems = []
        by_id: dict[str, list[dict]] = {}
        for e in entries:
            by_id.setdefault(e["id"], []).append(e)
        good = []
        for ident, its in ids.items():
            got = by_id.get(ident, [])
            if len(got) != len(its):
                problems.append(f"{ident}: {len(got)} rows for {len(its)} files")
                continue
            for it, e in zip(sorted(its, key=lambda x: x.size), sorted(got, key=lambda x: x["size"])):
                if e["size"] != it.size:
                    problems.append(f"{it.rel}: size {e['size']}, file {it.size}")
                allowed = {h.safe_name(h.fs_bytes(t)) if t else ident
                           for t in (it.title, *it.either)}
                if e["title"] not in allowed:
                    problems.append(f"{it.rel} ({it.kind}): title {e['title']!r}, "
                                    f"expected one of {sorted(allowed)}")
                if it.title and not it.either:
                    good.append((it, e))
                failed = e["title"] == ident and not (it.title and h.safe_name(
                    h.fs_bytes(it.title)) == ident)
                if it.either:
                    print(f"  open outcome: {it.kind:40} -> "
                          f"{'read as failed' if failed else 'title ' + e['title']}")
        h.check(not problems, "hostile folder:\n" + "\n".join(problems))
        peak = app.peak_rss_mb()
        print(f"hostile folder: {len(items)} files ({len(rows)} package rows, {len(good)} good "
              f"with exact titles) scanned in {scanned:.1f} s; peak resident {peak:.0f} MB")
        h.check(peak < args.memory_limit_mb,
                f"peak resident memory {peak:.0f} MB over {args.memory_limit_mb} MB")

        # it keeps serving: the good packages download whole, lists come in parallel
        for it, e in good:
            path = urllib.parse.urlsplit(e["download"]).path
            status, _, body = h.http_get(path, timeout=30)
            h.check(status == 200 and body == file_bytes(app, it.rel),
                    f"{it.rel}: download {status}, {len(body)} bytes")
        with ThreadPoolExecutor(16) as pool:
            docs = list(pool.map(lambda _: app.fetch_list(), range(64)))
        h.check(all(d == doc for d in docs), "parallel lists differ")
        print(f"{len(good)} good packages downloaded whole; 64 parallel lists identical")
        selection = stop_and_read_selection(app, signal.SIGTERM)
    finally:
        app.kill()
    got = selection.split(b"\r\n")[:-1]
    want = [h.rel_text(it.rel) for it in rows]
    # lines for the names that cannot be kept match no package: they stay as the file had them
    others = set(re.split(rb"\r\n|\r|\n", original))
    h.check(set(want) <= set(got) and set(got) - set(want) <= others,
            "selected.txt after SIGTERM does not name every package, or names more")


SCENARIOS = {
    "selection": (prepare_selection, run_selection),
    "vanishing": (prepare_vanishing, run_vanishing),
    "ipv6": (prepare_ipv6, run_ipv6),
    "sigint": (prepare_sigint, run_sigint),
    "no_selection": (prepare_no_selection, run_no_selection),
    "close_during_scan": (prepare_close_during_scan, run_close_during_scan),
    "hostile": (prepare_hostile, run_hostile),
    "scan_under_load": (prepare_scan_under_load, run_scan_under_load),
}


def extra(parser) -> None:
    parser.add_argument("--memory-limit-mb", type=float, default=500.0)


if __name__ == "__main__":
    h.main(SCENARIOS, extra)
