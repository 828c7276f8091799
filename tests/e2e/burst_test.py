#!/usr/bin/env python3
"""A burst of clients that connect at the same moment, as a room of widget clients switched on.

Usage: burst_test.py --exe build/<preset>/bin/tovimo-widgets --scenario burst [--clients N]
The headless program runs on port 80 in a private network namespace. Its listening sockets must
queue as many pending connections as the system allows (a short queue leaves a burst's clients
to send their connection requests again, seconds later), and every client of the burst must get
the whole list. How fast is measured by `make bench`, not here: the bound below only ends a hang.
"""

from __future__ import annotations

import os
import resource
import selectors
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

import harness as h  # noqa: E402
import widgetgen as g  # noqa: E402

HANG = 120.0  # seconds: far beyond any retransmission of a connection request


def prepare_burst(folder: str, args) -> None:
    for i in range(20):
        g.write(os.path.join(folder, "widgets", f"w{i:02}.zip"), g.plain_package(f"Widget {i}"))
    with open(os.path.join(folder, "selected.txt"), "wb") as f:
        f.write(b"".join(f"w{i:02}.zip\r\n".encode() for i in range(20)))


def listen_backlogs() -> list[int]:
    """The queue length of every socket listening on port 80 (ss shows it as Send-Q)."""
    out = subprocess.run(["ss", "-Hltn", "sport = :80"], capture_output=True, text=True,
                         check=True).stdout
    return [int(line.split()[2]) for line in out.splitlines() if line.strip()]


def burst(count: int) -> list[bytes]:
    """Connects `count` clients at once, each sends one request; returns every answer."""
    request = b"GET /widgetlist.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    sel = selectors.DefaultSelector()
    answers: dict[socket.socket, bytearray] = {}
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", h.PORT))
        answers[s] = bytearray()
        sel.register(s, selectors.EVENT_WRITE)
    open_ = set(answers)
    deadline = time.monotonic() + HANG
    while open_ and time.monotonic() < deadline:
        for key, events in sel.select(timeout=0.5):
            s = key.fileobj
            if events & selectors.EVENT_WRITE:
                try:
                    s.sendall(request)
                except OSError:
                    sel.unregister(s)
                    open_.discard(s)
                    continue
                sel.modify(s, selectors.EVENT_READ)
                continue
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            if chunk:
                answers[s] += chunk
            else:
                sel.unregister(s)
                open_.discard(s)
    for s in answers:
        s.close()
    h.check(not open_, f"{len(open_)} of {count} clients had no whole answer after {HANG} s")
    return [bytes(a) for a in answers.values()]


def run_burst(folder: str, args) -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = 2 * args.clients + 256  # the clients here, their connections in the program
    h.check(hard >= need, f"the open files limit {hard} is below {need}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))
    app = h.App(folder)
    app.start("--headless", "--quiet")
    try:
        app.wait_listening()
        with open("/proc/sys/net/core/somaxconn") as f:
            most = int(f.read())
        backlogs = listen_backlogs()
        h.check(backlogs and all(b >= min(most, 4096) for b in backlogs),
                f"listen queues {backlogs}, the system allows {most}")
        want = app.wait_list(lambda doc: doc.count(b"<widget id=") == 20)
        head = h.answer("200 OK", "application/xml", want)
        answers = burst(args.clients)
        wrong = [a[:80] for a in answers if a != head]
        h.check(not wrong, f"{len(wrong)} of {len(answers)} answers differ, e.g. {wrong[:3]}")
        code = app.stop()
        h.check(code == 0, f"exit status {code}; output:\n{app.stderr()[-3000:]}")
    finally:
        app.kill()
    print(f"{args.clients} clients at once: listen queues {backlogs}, every one got the whole list")


SCENARIOS = {"burst": (prepare_burst, run_burst)}

if __name__ == "__main__":
    h.main(SCENARIOS, lambda p: p.add_argument("--clients", type=int, default=2000))
