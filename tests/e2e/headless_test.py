#!/usr/bin/env python3
"""The headless face told and steered from outside, and ticks that outlive a crash.

The program runs as a normal process without DISPLAY and without QT_QPA_PLATFORM, on an
ephemeral --port with a --folder of the test's own. Usage:
  headless_test.py --exe build/<preset>/bin/tovimo-widgets --scenario NAME
Scenarios:
  log           start lines, counts, one log line per request; an edit of selected.txt is
                applied by itself; SIGHUP picks up a new package; SIGTERM writes selected.txt;
                --quiet and SIGINT
  busy_reload   SIGHUPs and an edit during a scan wait for it and make one reload after it
  edit_close    an edit and SIGHUP during a scan, then SIGTERM before the reload: the edit is kept
  unreadable    SIGHUP while selected.txt cannot be read (a folder in its place, or a file the
                program may not read, as a user in a user namespace): the reason, the old
                selection kept, the rescan done
  write_fails   selected.txt cannot be replaced at close: the message, status 1, old file whole
  crash_ticks   ticks clicked in the window reach selected.txt by themselves: kill -9 loses none;
                an edit of selected.txt by someone else is kept by the next tick write
  notify        what a Type=notify unit's manager is told, on a socket of the test's own: ready
                once listening, the counts, a reload from its start to the end of its scan, the
                stop; a socket no one reads changes nothing
  journal       where stderr is the journal's stream, every line carries its priority; where
                JOURNAL_STREAM names another file, none does
  unmatched     after each scan, the entries of selected.txt that match no package; the folder
                line escapes the folder's bytes as the request log does
  reasons       a folder the program may not write or read (a normal user; a read-only mount):
                said at start with the system's reason, served all the same, reasons at close
  blank         one line per package without a title and scan, saying why
"""

from __future__ import annotations

import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # cli_test is imported from the source tree: leave it clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, HERE)

import cli_test as cli  # noqa: E402
import harness as h  # noqa: E402
import widgetgen as g  # noqa: E402

QUEUED = "reload queued: a scan is under way"
RELOAD = "reload: reading selected.txt again and rescanning"
RELOADED = "reload done"
EDITED = "selected.txt was changed by another program: applying it"


def counts_line(found: int, published: int) -> str:
    return f"{found} widgets found, {published} published"


def lines_of(app: cli.Headless) -> list[str]:
    return app.output().splitlines()


def wait_line(app: cli.Headless, want: str, times: int = 1, bound: float = 60.0) -> list[str]:
    """The output once the line `want` has appeared `times` times; the program must live."""
    deadline = time.monotonic() + bound
    while True:
        lines = lines_of(app)
        if lines.count(want) >= times:
            return lines
        h.check(app.proc.poll() is None,
                f"ended with status {app.proc.returncode} waiting for {want!r}:\n"
                f"{app.output()[-3000:]}")
        h.check(time.monotonic() < deadline,
                f"{want!r} not seen {times} times in {bound} s:\n{app.output()[-3000:]}")
        time.sleep(0.02)


def start(exe: str, folder: str, tmp: str, name: str, *extra: str,
          env: dict[str, str] | None = None) -> tuple[cli.Headless, int]:
    port = cli.free_port()
    app = cli.Headless([exe, "--headless", "--port", str(port), "--folder", folder, *extra], "/",
                       os.path.join(tmp, name + ".log"), env)
    return app, port


def check_start_lines(lines: list[str], folder: str, port: int) -> None:
    h.check(lines[0] == f"folder: {folder}", f"first line {lines[0]!r}")
    serving = re.fullmatch(r"serving on http://(\S+?):(\d+)/widgetlist\.xml"
                           r"(; also listening on \S.*)?", lines[1])
    h.check(serving is not None and int(serving.group(2)) == port,
            f"second line {lines[1]!r} (port {port})")
    h.check("127.0.0.1" in lines[1], f"the loopback address is not named: {lines[1]!r}")


def request(port: int, data: bytes) -> bytes:
    h.PORT = port
    got, how = h.raw_exchange(data)
    h.check(how == "closed", f"{data[:40]!r}: connection {how} after {len(got)} bytes")
    return got


def wait_titles(port: int, titles: list[str], bound: float = 30.0) -> None:
    cli.Headless.wait_list(None, port, titles, bound)  # uses nothing of the instance


def read(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


# --- scenarios ----------------------------------------------------------------------------------


def run_log(args, tmp: str) -> None:
    folder = os.path.join(tmp, "data")
    alpha = g.plain_package("Alpha")
    g.write(os.path.join(folder, "widgets", "a.zip"), alpha)
    g.write(os.path.join(folder, "widgets", "b.zip"), g.plain_package("Beta"))
    selection = os.path.join(folder, "selected.txt")
    with open(selection, "wb") as f:
        f.write(b"a.zip\n")  # LF only: the close writes CR LF

    app, port = start(args.exe, folder, tmp, "log")
    try:
        lines = wait_line(app, counts_line(2, 1))
        check_start_lines(lines, folder, port)
        h.check(lines[2] == counts_line(2, 1), f"third line {lines[2]!r}")

        # every kind of request, then exactly one line for each, in order, with its byte count
        sent = [("GET", "/widgetlist.xml", 200), ("GET", "/widgets/1/a.zip", 200),
                ("GET", "/widgets/2/b.zip", 404), ("HEAD", "/none%20here?q=1", 404)]
        sizes = []
        for method, target, status in sent:
            got = request(port, f"{method} {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            h.check(got.startswith(f"HTTP/1.1 {status} ".encode()), f"{target}: {got[:80]!r}")
            h.check(target != "/widgets/1/a.zip" or got.endswith(alpha), "not the package")
            sizes.append(len(got))
        request(port, b"\x01\x02 not http at all\r\n\r\n")
        deadline = time.monotonic() + 10  # a line is written as its connection ends
        while True:
            logged = [line for line in lines_of(app)[3:] if line.startswith("127.0.0.1 ")]
            if len(logged) > len(sent) or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        time.sleep(0.2)  # and no more lines after them
        logged = [line for line in lines_of(app)[3:] if line.startswith("127.0.0.1 ")]
        h.check(len(logged) == len(sent) + 1, "request lines:\n" + "\n".join(logged))
        for line, (method, target, status), size in zip(logged, sent, sizes):
            m = re.fullmatch(rf"127\.0\.0\.1 {method} {re.escape(target)} {status} (\d+) "
                             r"\d+\.\dms", line)
            h.check(m is not None and int(m.group(1)) == size,
                    f"{line!r}: expected {method} {target} {status} {size} bytes")
        h.check(re.fullmatch(r"127\.0\.0\.1 malformed request, no answer \d+\.\dms",
                             logged[-1]) is not None, f"last line {logged[-1]!r}")

        # a new line in selected.txt is applied by itself (its package is not there yet); SIGHUP
        # then rescans and finds the package
        with open(selection, "ab") as f:
            f.write(b"sub\\c.zip\n")
        wait_line(app, EDITED)
        wait_line(app, RELOADED)
        wait_line(app, counts_line(2, 1), times=2)
        g.write(os.path.join(folder, "widgets", "sub", "c.zip"), g.plain_package("Gamma"))
        app.proc.send_signal(signal.SIGHUP)
        wait_line(app, counts_line(3, 2))
        app.wait_list(port, ["Alpha", "Gamma"])
        wait_line(app, RELOADED, times=2)
        out = lines_of(app)
        h.check(out.count(RELOAD) == 2 and out.count(EDITED) == 1 and QUEUED not in out,
                "reload lines:\n" + "\n".join(out[3:]))
        code = app.stop()
    finally:
        app.kill()
    h.check(code == 0, f"SIGTERM: status {code}:\n{app.output()[-2000:]}")
    h.check(read(selection) == b"a.zip\r\nsub\\c.zip\r\n", f"selected.txt: {read(selection)!r}")
    print(f"log: start lines, {len(logged)} request lines, an edit applied, SIGHUP rescan, "
          "SIGTERM exit 0")

    # --quiet: the start lines and the counts, no request lines; SIGINT closes as SIGTERM does
    os.remove(selection)
    app, port = start(args.exe, folder, tmp, "quiet", "--quiet")
    try:
        wait_line(app, counts_line(3, 0))
        app.wait_list(port, [])
        h.check(request(port, b"GET /nothing HTTP/1.1\r\n\r\n").startswith(b"HTTP/1.1 404 "),
                "404 expected")
        request(port, b"\x01 junk\r\n\r\n")
        time.sleep(0.3)
        app.proc.send_signal(signal.SIGINT)
        code = app.proc.wait(timeout=30)
    finally:
        app.kill()
    lines = lines_of(app)
    check_start_lines(lines, folder, port)
    h.check(lines[2:] == [counts_line(3, 0)], f"--quiet printed more:\n{app.output()}")
    h.check(code == 0, f"SIGINT: status {code}")
    h.check(read(selection) == b"", f"selected.txt after no ticks: {read(selection)!r}")
    print("quiet: start lines and counts only; SIGINT exit 0 with an empty selected.txt")


def wait_start_lines(app: cli.Headless) -> None:
    deadline = time.monotonic() + 30
    while len(lines_of(app)) < 2:
        h.check(time.monotonic() < deadline and app.proc.poll() is None,
                f"no start lines:\n{app.output()}")
        time.sleep(0.01)


def is_counts(line: str) -> bool:
    return re.fullmatch(r"\d+ widgets found, \d+ published", line) is not None


def run_busy_reload(args, tmp: str) -> None:
    folder = os.path.join(tmp, "data")
    count = 3000
    g.generate_library(os.path.join(folder, "widgets"), count)
    app, port = start(args.exe, folder, tmp, "busy")
    try:
        wait_start_lines(app)  # the first scan is under way
        for _ in range(3):
            app.proc.send_signal(signal.SIGHUP)
            time.sleep(0.05)
        # an edit during the scan too, naming a package the scan may not have listed
        g.write(os.path.join(folder, "widgets", "late.zip"), g.plain_package("Late"))
        with open(os.path.join(folder, "selected.txt"), "ab") as f:
            f.write(b"late.zip\r\n")
        started = time.monotonic()
        wait_line(app, RELOADED, bound=300)
        took = time.monotonic() - started
        lines = lines_of(app)
        counts = [i for i, line in enumerate(lines) if is_counts(line)]
        queued = [i for i, line in enumerate(lines) if line == QUEUED]
        h.check(len(queued) >= 3 and counts and max(queued) < counts[0],
                f"the signals did not wait for the scan:\n{app.output()[-2000:]}")
        h.check(EDITED in lines[:counts[0]], f"the edit was not noticed:\n{app.output()[-2000:]}")
        h.check(lines.count(RELOAD) == 1 and counts[0] < lines.index(RELOAD) < counts[1],
                f"not one reload after the scan:\n{app.output()[-2000:]}")
        h.check(lines[counts[1]] == counts_line(count + 1, 1), f"after the reload {lines[counts[1]]!r}")
        app.wait_list(port, ["Late"])
        time.sleep(0.5)  # and no second one
        h.check(lines_of(app).count(RELOAD) == 1, "more than one reload ran")
        # with no scan under way a SIGHUP runs at once
        app.proc.send_signal(signal.SIGHUP)
        wait_line(app, RELOADED, times=2, bound=300)
        h.check(lines_of(app).count(QUEUED) == len(queued), "a reload after the scan waited")
        code = app.stop()
    finally:
        app.kill()
    h.check(code == 0, f"SIGTERM: status {code}")
    h.check(read(os.path.join(folder, "selected.txt")) == b"late.zip\r\n",
            f"selected.txt: {read(os.path.join(folder, 'selected.txt'))!r}")
    print(f"busy_reload: {len(queued)} reloads asked for during a scan of {count} ran once, "
          f"{took:.2f} s later")


def run_edit_close(args, tmp: str) -> None:
    folder = os.path.join(tmp, "data")
    made = [rel.replace("/", "\\") for rel, _ in
            g.generate_library(os.path.join(folder, "widgets"), 3000)]
    selection = os.path.join(folder, "selected.txt")
    with open(selection, "wb") as f:
        f.write(made[0].encode() + b"\r\n")
    app, port = start(args.exe, folder, tmp, "edit_close")
    try:
        wait_start_lines(app)
        # lines for two packages of the folder, and for one put there with the edit, which the
        # scan under way may never list
        g.write(os.path.join(folder, "widgets", "new.zip"), g.plain_package("New"))
        with open(selection, "ab") as f:
            f.write(made[1].encode() + b"\r\n" + made[-1].encode() + b"\r\nnew.zip\r\n")
        app.proc.send_signal(signal.SIGHUP)
        lines = wait_line(app, QUEUED)
        h.check(not any(is_counts(line) for line in lines),
                f"the scan ended before the test could close in it:\n{app.output()}")
        code = app.stop()
    finally:
        app.kill()
    lines = lines_of(app)
    h.check(code == 0, f"SIGTERM: status {code}:\n{app.output()[-2000:]}")
    h.check(RELOAD not in lines, "the reload ran before the close")
    kept = sorted(read(selection).decode().split("\r\n")[:-1])
    h.check(kept == sorted([made[0], made[1], made[-1], "new.zip"]), f"selected.txt holds {kept}")
    print("edit_close: an edit and SIGHUP during a scan, SIGTERM before the reload: edit kept")


def run_unreadable(args, tmp: str) -> None:
    probe = subprocess.run(["unshare", "-U", "true"], capture_output=True)
    if probe.returncode != 0:
        raise h.Skip(f"no user namespace: {probe.stderr.decode().strip()}")
    # as root, a file of mode 000 is still read; as a user of a namespace without a mapping,
    # the owner's bits hold
    for how, reason in (("folder", "Is a directory"), ("mode 000", "Permission denied")):
        folder = os.path.join(tmp, how)
        for rel, title in (("a.zip", "Alpha"), ("b.zip", "Beta")):
            g.write(os.path.join(folder, "widgets", rel), g.plain_package(title))
        selection = os.path.join(folder, "selected.txt")
        with open(selection, "wb") as f:
            f.write(b"a.zip\r\n")
        port = cli.free_port()
        command = [args.exe, "--headless", "--port", str(port), "--folder", folder]
        if how != "folder":
            command = ["unshare", "-U"] + command
        app = cli.Headless(command, "/", os.path.join(tmp, how + ".log"))
        try:
            wait_line(app, counts_line(2, 1))
            if how == "folder":
                os.remove(selection)
                os.mkdir(selection)
            else:
                os.chmod(selection, 0)
            g.write(os.path.join(folder, "widgets", "c.zip"), g.plain_package("Gamma"))
            app.proc.send_signal(signal.SIGHUP)
            wait_line(app, RELOADED)
            lines = lines_of(app)
            said = f'Unable to open file "{folder}/selected.txt": {reason}; the old selection is kept'
            h.check(said in lines, f"{how}: no reason given:\n{app.output()}")
            h.check(lines[-2:] == [counts_line(3, 1), RELOADED], f"{how}: no rescan:\n{app.output()}")
            app.wait_list(port, ["Alpha"])
            code = app.stop()
        finally:
            app.kill()
        if how == "folder":
            h.check(code == 1 and os.path.isdir(selection), f"{how}: status {code} at close")
        else:
            h.check(code == 0 and read(selection) == b"a.zip\r\n", f"{how}: status {code}, "
                    f"selected.txt {read(selection)!r}")
        print(f"unreadable, {how}: {reason!r} said, the old selection kept, the rescan done")


def run_write_fails(args, tmp: str) -> None:
    probe = subprocess.run(["unshare", "-rm", "true"], capture_output=True)
    if probe.returncode != 0:
        raise h.Skip(f"no user and mount namespace: {probe.stderr.decode().strip()}")
    folder = os.path.join(tmp, "data")
    g.write(os.path.join(folder, "widgets", "a.zip"), g.plain_package("Alpha"))
    selection = os.path.join(folder, "selected.txt")
    old = b"a.zip\ngone.zip\n"  # LF only: a write that worked would change it
    with open(selection, "wb") as f:
        f.write(old)
    # selected.txt mounted on itself: the new file beside it cannot be renamed over it
    port = cli.free_port()
    app = cli.Headless(["unshare", "-rm", "sh", "-c", 'mount --bind "$0" "$0" && exec "$@"',
                        selection, args.exe, "--headless", "--port", str(port), "--folder",
                        folder], "/", os.path.join(tmp, "fails.log"))
    try:
        wait_line(app, counts_line(1, 1))
        code = app.stop()
    finally:
        app.kill()
    out = app.output()
    h.check(code == 1, f"status {code}:\n{out[-2000:]}")
    h.check(f'Unable to create file "{folder}/selected.txt": Device or resource busy\n' in out,
            f"no message with its reason:\n{out}")
    h.check(read(selection) == old, f"the old file changed: {read(selection)!r}")
    h.check(sorted(os.listdir(folder)) == ["selected.txt", "widgets"],
            f"left behind: {os.listdir(folder)}")
    print("write_fails: message on stderr, status 1, old selected.txt whole")


def run_crash_ticks(args, tmp: str) -> None:
    for tool in ("Xvfb", "xdotool", "xwininfo"):
        if shutil.which(tool) is None:
            raise h.Skip(f"{tool} is missing")
    folder = os.path.join(tmp, "data")
    for rel, title in (("a.zip", "Alpha"), ("b.zip", "Beta"), ("c.zip", "Gamma")):
        g.write(os.path.join(folder, "widgets", rel), g.plain_package(title))
    selection = os.path.join(folder, "selected.txt")
    with open(selection, "wb") as f:
        f.write(b"c.zip\r\n")

    # Xvfb picks a free display itself and names it on a pipe: tests running side by side
    # never meet on one server
    pick_r, pick_w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(pick_w), "-screen", "0", "1024x640x24",
                             "-nolisten", "tcp"], pass_fds=(pick_w,), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, preexec_fn=h.die_with_parent)
    os.close(pick_w)
    with os.fdopen(pick_r, "rb") as pick:
        number = pick.readline().strip()
    h.check(number.isdigit(), f"Xvfb named no display (status {xvfb.poll()})")
    display = f":{number.decode()}"
    env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb")
    env.pop("WAYLAND_DISPLAY", None)
    app = None
    try:
        x = lambda *cmd: subprocess.run(cmd, env=env, capture_output=True, timeout=30)
        deadline = time.monotonic() + 30
        port = cli.free_port()
        log = open(os.path.join(tmp, "window.log"), "wb")
        app = subprocess.Popen([args.exe, "--port", str(port), "--folder", folder], env=env,
                               stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                               preexec_fn=h.die_with_parent)
        while True:
            info = x("xwininfo", "-name", "Tovimo Widgets v1.1")
            if info.returncode == 0:
                break
            if time.monotonic() >= deadline or app.poll() is not None:
                log.flush()
                with open(log.name, "rb") as f:
                    said = f.read().decode("utf-8", "replace")[-3000:]
                h.check(False, f"no window (status {app.poll()}):\n{said}")
            time.sleep(0.1)
        window = re.search(r"Window id: (0x[0-9a-f]+)", info.stdout.decode()).group(1)
        wait_titles(port, ["Gamma"])  # the scan has read selected.txt

        def click_box(row: int) -> None:
            # the check box column is the first; rows are 46 pixels under a 26 pixel header
            x("xdotool", "mousemove", "--window", window, "12", str(26 + 46 * row - 23),
              "click", "1")

        def wait_file(want: bytes) -> float:
            started = time.monotonic()
            while (now := read(selection) if os.path.isfile(selection) else None) != want:
                h.check(time.monotonic() - started < 5, f"selected.txt stays {now!r}")
                time.sleep(0.05)
            return time.monotonic() - started

        click_box(1)
        wait_titles(port, ["Alpha", "Gamma"], bound=5)  # the click landed on Alpha's box
        took = wait_file(b"a.zip\r\nc.zip\r\n")
        # a burst: Beta ticked, Alpha and Gamma unticked; one write with the end state
        for row in (2, 1, 3):
            click_box(row)
        wait_titles(port, ["Beta"], bound=5)
        burst = wait_file(b"b.zip\r\n")

        # a write that fails (a folder that is not empty cannot be renamed over) is silent and
        # is tried again at the next change
        os.rename(selection, selection + ".kept")
        os.makedirs(os.path.join(selection, "in the way"))
        click_box(1)
        wait_titles(port, ["Alpha", "Beta"], bound=5)
        time.sleep(2.5)
        h.check(sorted(os.listdir(folder)) == ["selected.txt", "selected.txt.kept", "widgets"],
                f"after a failed write: {os.listdir(folder)}")
        h.check(app.poll() is None, "a failed write ended the program")
        shutil.rmtree(selection)
        click_box(3)
        wait_titles(port, ["Alpha", "Beta", "Gamma"], bound=5)
        retried = wait_file(b"a.zip\r\nb.zip\r\nc.zip\r\n")

        # someone else unticks Alpha in the file: the window takes it up, and the next tick
        # write keeps it
        # (the failed write above was seen as a change too: count the reloads from here)
        reloads = read(log.name).decode("utf-8", "replace").splitlines().count("reload done")
        with open(selection, "wb") as f:
            f.write(b"b.zip\r\nc.zip\r\n")
        wait_titles(port, ["Beta", "Gamma"], bound=30)
        deadline = time.monotonic() + 30
        while read(log.name).decode("utf-8", "replace").splitlines().count(
                "reload done") < reloads + 1:
            h.check(time.monotonic() < deadline and app.poll() is None,
                    f"the edit was not reloaded:\n{read(log.name)[-2000:]!r}")
            time.sleep(0.05)
        click_box(3)
        wait_titles(port, ["Beta"], bound=5)
        edited = wait_file(b"b.zip\r\n")

        time.sleep(0.5)
        app.kill()
        app.wait()
        h.check(app.returncode == -signal.SIGKILL, f"status {app.returncode}")
        h.check(read(selection) == b"b.zip\r\n", f"after kill -9: {read(selection)!r}")
        print(f"crash_ticks: a tick on file after {took:.2f} s, a burst after {burst:.2f} s, "
              f"after a failed write {retried:.2f} s, after an edit {edited:.2f} s; kill -9 "
              "lost nothing")
    finally:
        if app is not None and app.poll() is None:
            app.kill()
            app.wait()
        xvfb.terminate()
        xvfb.wait()


def run_blank(args, tmp: str) -> None:
    folder = os.path.join(tmp, "data")
    widgets = os.path.join(folder, "widgets")
    g.write(os.path.join(widgets, "good.zip"), g.plain_package("Good"))
    g.write(os.path.join(widgets, "notes.zip"), b"just some text\n")
    g.write(os.path.join(widgets, "sub", "x.zip"), g._zip_bytes(
        [("config.xml", b"<widget>\n<widgetname>T</widgetname>\n<ver>1</widget>\n")]))
    g.write(os.path.join(widgets, "sub", "deeper", "nameless.zip"), g.plain_package(None))
    g.write(os.path.join(widgets, "Upper.zip"), g.plain_package("U", root="Widget"))
    # a file name cannot forge a line of its own
    g.write(os.path.join(widgets, "two\nlines.zip"), b"x")
    want = sorted([
        "widgets/notes.zip: no title: not a ZIP archive",
        "widgets/sub/x.zip: no title: config.xml is not well-formed (line 3)",
        "widgets/sub/deeper/nameless.zip: no title: config.xml names no widgetname",
        'widgets/Upper.zip: no title: the root element of config.xml is "Widget", not "widget"',
        "widgets/two\\x0alines.zip: no title: not a ZIP archive",
    ])

    app, port = start(args.exe, folder, tmp, "blank", "--quiet")
    try:
        def blank_lines() -> list[str]:
            return sorted(line for line in lines_of(app) if ": no title: " in line)

        lines = wait_line(app, counts_line(6, 0))
        check_start_lines(lines, folder, port)
        h.check(blank_lines() == want, "after the first scan:\n" + "\n".join(blank_lines()))
        h.check(not any("good.zip" in line for line in lines), "a titled package was logged")
        app.proc.send_signal(signal.SIGHUP)
        wait_line(app, counts_line(6, 0), times=2)
        h.check(blank_lines() == sorted(want * 2), "after the second scan:\n" +
                "\n".join(blank_lines()))
        code = app.stop()
    finally:
        app.kill()
    h.check(code == 0, f"SIGTERM: status {code}")
    print(f"blank: {len(want)} packages without a title, each named once per scan")


def run_notify(args, tmp: str) -> None:
    folder = os.path.join(tmp, "data")
    g.write(os.path.join(folder, "widgets", "a.zip"), g.plain_package("Alpha"))
    g.write(os.path.join(folder, "widgets", "b.zip"), g.plain_package("Beta"))
    selection = os.path.join(folder, "selected.txt")
    with open(selection, "wb") as f:
        f.write(b"a.zip\r\n")
    address = os.path.join(tmp, "notify")
    told = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    told.bind(address)
    app, port = start(args.exe, folder, tmp, "notify", env={"NOTIFY_SOCKET": address})

    def message(bound: float = 60.0) -> list[str]:
        told.settimeout(bound)
        try:
            return told.recv(65536).decode().split("\n")
        except socket.timeout:
            h.check(False, f"nothing told in {bound} s:\n{app.output()[-2000:]}")

    try:
        h.check(message() == ["READY=1"], "the first message is not READY=1")
        with socket.socket() as s:  # ready means listening
            h.check(s.connect_ex(("127.0.0.1", port)) == 0, "ready but not listening")
        h.check(message() == [f"STATUS={counts_line(2, 1)}"], "no counts after the first scan")

        # a reload: its start with the time it was asked for, the new counts, then ready again
        # once the new package is listed (selected.txt is left alone: an edit is a reload too)
        g.write(os.path.join(folder, "widgets", "c.zip"), g.plain_package("Gamma"))
        asked = time.monotonic_ns() // 1000
        app.proc.send_signal(signal.SIGHUP)
        reloading = message()
        h.check(len(reloading) == 2 and reloading[0] == "RELOADING=1" and
                reloading[1].startswith("MONOTONIC_USEC="), f"reload began with {reloading}")
        stamp = int(reloading[1].split("=", 1)[1])
        h.check(asked <= stamp <= time.monotonic_ns() // 1000,
                f"MONOTONIC_USEC {stamp} is not the moment of the reload ({asked})")
        h.check(message() == [f"STATUS={counts_line(3, 1)}"], "no counts after the reload")
        h.check(message() == ["READY=1"], "the reload never ended")
        h.check(lines_of(app)[-2:] == [counts_line(3, 1), "reload done"],
                "ready before the reload was done")

        code = app.stop()
        h.check(message() == ["STOPPING=1"], "the stop was not told")
        told.setblocking(False)
        try:
            h.check(False, f"told after the stop: {told.recv(65536)!r}")
        except BlockingIOError:
            pass
    finally:
        app.kill()
        told.close()
    h.check(code == 0, f"SIGTERM: status {code}:\n{app.output()[-2000:]}")
    print("notify: READY=1 once listening, STATUS= with the counts, RELOADING=1 with its time "
          "then READY=1 after the reload's scan, STOPPING=1")

    # a socket that no one reads: served and closed as without one
    app, port = start(args.exe, folder, tmp, "unread", env={"NOTIFY_SOCKET": address})
    try:
        wait_line(app, counts_line(3, 1))
        app.wait_list(port, ["Alpha"])
        code = app.stop()
    finally:
        app.kill()
    h.check(code == 0, f"with no one told: status {code}:\n{app.output()[-2000:]}")
    print("notify: a socket no one reads changes nothing")


def run_journal(args, tmp: str) -> None:
    folder = os.path.join(tmp, "data")
    g.write(os.path.join(folder, "widgets"), b"a file: an error at start, and the program goes on")
    selection = os.path.join(folder, "selected.txt")
    unmatched = "selected.txt: 1 entry matches no package: gone.zip"  # a warning

    def run(log: str, stream: str) -> list[str]:
        with open(selection, "wb") as f:
            f.write(b"gone.zip\r\n")
        port = cli.free_port()
        app = cli.Headless([args.exe, "--headless", "--port", str(port), "--folder", folder], "/",
                           log, {"JOURNAL_STREAM": stream})
        try:
            deadline = time.monotonic() + 60
            while not app.output().rstrip("\n").endswith(unmatched):
                h.check(time.monotonic() < deadline and app.proc.poll() is None,
                        f"no warning:\n{app.output()}")
                time.sleep(0.02)
            app.wait_list(port, [])  # logged too
            app.proc.send_signal(signal.SIGTERM)
            code = app.proc.wait(timeout=30)
        finally:
            app.kill()
        h.check(code == 0, f"status {code}:\n{app.output()[-2000:]}")
        return lines_of(app)

    log = os.path.join(tmp, "journal.log")
    open(log, "wb").close()  # the program's stderr is this very file
    st = os.stat(log)
    lines = run(log, f"{st.st_dev}:{st.st_ino}")
    levels = {}
    for line in lines:
        m = re.fullmatch(r"<([0-7])>(.*)", line)
        h.check(m is not None, f"a line without its priority: {line!r}")
        levels[m.group(2).split(" ")[0]] = int(m.group(1))
    want = {"folder:": 6, "widgets": 3, "serving": 6, "0": 6, "selected.txt:": 4,
            "127.0.0.1": 6}
    h.check(levels == want, f"priorities {levels}, expected {want}:\n" + "\n".join(lines))
    h.check(f"<4>{unmatched}" in lines, "\n".join(lines))

    other = os.path.join(tmp, "other.log")
    lines = run(other, f"{st.st_dev}:{st.st_ino}")  # stderr no longer the journal's stream
    h.check(lines[0] == f"folder: {folder}" and not any(line.startswith("<") for line in lines),
            "prefixes on a stream that is not the journal's:\n" + "\n".join(lines))
    print("journal: errors at <3>, warnings at <4>, the rest at <6>; none where stderr is "
          "another file")


def log_escape(text: bytes, keep_backslash: bool = False) -> str:
    """Bytes as the request log shows them."""
    return "".join(chr(b) if 0x20 < b < 0x7f and (b != 0x5c or keep_backslash) else f"\\x{b:02x}"
                   for b in text)


def run_unmatched(args, tmp: str) -> None:
    # a folder whose name would split the start line, or pass for an escape
    folder = os.path.join(tmp, "new\nline \\x41 caf\u00e9")
    g.write(os.path.join(folder, "widgets", "a.zip"), g.plain_package("Alpha"))
    g.write(os.path.join(folder, "widgets", "sub", "c.zip"), g.plain_package("Gamma"))
    selection = os.path.join(folder, "selected.txt")
    cases = [
        # selected.txt, the counts, the line that follows them (None: no such line)
        (b"widgets\\a.zip\r\nsub/c.zip\r\nA.ZIP\r\n\r\nSub\\C.zip\r\nwidgets\\a.zip\r\n", (2, 2),
         "selected.txt: 2 entries match no package: widgets\\a.zip, sub/c.zip"),
        (b"a.zip\nsub\\c.zip\n\n", (2, 2), None),
        (b"a.zip \r\n", (2, 0), "selected.txt: 1 entry matches no package: a.zip\\x20"),
        (b"".join(b"x%d.zip\r\n" % i for i in range(5)) + b"caf\xc3\xa9\\\xff.zip", (2, 0),
         "selected.txt: 6 entries match no package: x0.zip, x1.zip, x2.zip and 3 more"),
    ]
    for content, counts, want in cases:
        with open(selection, "wb") as f:
            f.write(content)
        app, port = start(args.exe, folder, tmp, "unmatched")
        try:
            lines = wait_line(app, counts_line(*counts))
            app.wait_list(port, ["Alpha", "Gamma"][:counts[1]])  # and a line for it
            code = app.stop()
        finally:
            app.kill()
        h.check(code == 0, f"status {code}:\n{app.output()[-2000:]}")
        lines = lines_of(app)
        at = lines.index(counts_line(*counts))
        after = lines[at + 1] if not lines[at + 1].startswith("127.0.0.1 ") else None
        h.check(after == want, f"{content!r}: after the counts {after!r}, expected {want!r}")
    h.check(lines[0] == "folder: " + log_escape(os.fsencode(folder)), f"first line {lines[0]!r}")
    h.check(lines[1].startswith("serving on "), "the folder line split")
    print("unmatched: the missed entries named after each scan, each once, a few at most; "
          f"the folder line {lines[0]!r}")


def run_reasons(args, tmp: str) -> None:
    def run(name: str, prefix: list[str], folder: str, counts: tuple[int, int],
            titles: list[str]) -> list[str]:
        port = cli.free_port()
        app = cli.Headless([*prefix, args.exe, "--headless", "--port", str(port), "--folder",
                            folder], "/", os.path.join(tmp, name + ".log"))
        try:
            wait_line(app, counts_line(*counts))
            app.wait_list(port, titles)  # served all the same
            code = app.stop()
        finally:
            app.kill()
        h.check(code == 1, f"{name}: status {code} after a close that cannot write")
        # A request's line is written once its answer is sent, so the last one may follow the
        # close's lines: what the close says is checked without them.
        # (The peer is "-" where the listener keeps no address.)
        return [line for line in lines_of(app) if not re.match(r"\S+ [A-Z]+ /", line)]

    # a normal user in a folder that is not its own (or, not as root, one it took rights from)
    user = cli.as_normal_user(tmp)
    folder = os.path.join(tmp, "theirs")
    selection = os.path.join(folder, "selected.txt")
    g.write(os.path.join(folder, "widgets", "a.zip"), g.plain_package("Alpha"))
    with open(selection, "wb") as f:
        f.write(b"a.zip\r\n")
    for path, mode in ((selection, 0o000), (os.path.join(folder, "widgets"), 0o000),
                       (folder, 0o555)):
        os.chmod(path, mode)
    try:
        lines = run("denied", user, folder, (0, 0), [])
    finally:
        os.chmod(folder, 0o755)
        os.chmod(os.path.join(folder, "widgets"), 0o755)
        os.chmod(selection, 0o644)
    want = [f"folder: {folder}",
            f'Unable to open file "{selection}": Permission denied',
            "selected.txt cannot be written: Permission denied; ticks will not be saved",
            "widgets folder cannot be read: Permission denied; no packages will be found"]
    h.check(lines[:4] == want and lines[4].startswith("serving on "),
            "start lines:\n" + "\n".join(lines))
    h.check(lines[-1] == f'Unable to create file "{selection}": Permission denied',
            f"last line {lines[-1]!r}")
    with open(selection, "rb") as f:
        h.check(f.read() == b"a.zip\r\n", "selected.txt changed")
    print("reasons: a folder of another user told at start and at close, served all the same")

    # a read-only mount: readable, so it is listed and its ticks published
    probe = subprocess.run(["unshare", "-rm", "true"], capture_output=True)
    if probe.returncode != 0:
        print(f"no user and mount namespace: {probe.stderr.decode().strip()}; no read-only mount")
        return
    lines = run("read-only", ["unshare", "-rm", "sh", "-c",
                              'mount --bind -o ro "$0" "$0" && exec "$@"', folder], folder,
                (1, 1), ["Alpha"])
    want = [f"folder: {folder}",
            "selected.txt cannot be written: Read-only file system; ticks will not be saved"]
    h.check(lines[:2] == want and lines[2].startswith("serving on "),
            "start lines:\n" + "\n".join(lines))
    h.check(lines[-1] == f'Unable to create file "{selection}": Read-only file system',
            f"last line {lines[-1]!r}")
    print("reasons: a read-only mount told at start and at close, its ticks published")


SCENARIOS = {"log": run_log, "busy_reload": run_busy_reload, "edit_close": run_edit_close,
             "unreadable": run_unreadable, "write_fails": run_write_fails,
             "crash_ticks": run_crash_ticks, "notify": run_notify, "journal": run_journal,
             "unmatched": run_unmatched, "reasons": run_reasons, "blank": run_blank}


def main() -> None:
    # the command line and the temporary folder of cli_test.py, with these scenarios
    cli.SCENARIOS = SCENARIOS
    cli.main()


if __name__ == "__main__":
    main()
