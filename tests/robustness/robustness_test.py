#!/usr/bin/env python3
"""Hostile clients against the real executable on port 80, inside a private network namespace.

Scenarios (one CTest test each):
  malformed    a table of malformed and odd requests, each with the answer it must get
  slow         500 connections dribbling a byte every few seconds while a normal client asks
               for the list; the header deadline must close them all
  disconnects  clients that go away in the middle of a download, or never read it
Each one counts the server's threads and descriptors before and after: nothing may leak.
"""

from __future__ import annotations

import os
import random
import resource
import selectors
import signal
import socket
import statistics
import struct
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Optional, Sequence

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

import harness as h  # noqa: E402
import widgetgen as g  # noqa: E402

HEADER_DEADLINE = 20.0  # seconds from accept until the whole header must have arrived
SEND_TIMEOUT = 60.0  # seconds a client may take no bytes of an answer
BIG_MIB = 48

# rows after the title sort: 1 Alpha (checked), 2 Beta (not checked), 3 Big (checked)
PACKAGES = [("a.zip", "Alpha", True), ("b.zip", "Beta", False), ("sub/big.zip", "Big", True)]


def prepare(folder: str, args) -> None:
    w = os.path.join(folder, "widgets")
    g.write(os.path.join(w, "a.zip"), g.plain_package("Alpha"))
    g.write(os.path.join(w, "b.zip"), g.plain_package("Beta"))
    payload = random.Random(3).randbytes(BIG_MIB << 20)
    g.write(os.path.join(w, "sub", "big.zip"), g._zip_bytes(
        [("config.xml", g.config_xml("Big", "1", "large")), ("data.bin", payload)],
        method=0))
    with open(os.path.join(folder, "selected.txt"), "wb") as f:
        f.write(b"a.zip\r\nsub\\big.zip\r\n")


def rows(app: h.App) -> list[h.Row]:
    return [h.Row(rel, t, c, os.path.getsize(os.path.join(app.widgets, rel)))
            for rel, t, c in PACKAGES]


def start(folder: str) -> tuple[h.App, bytes]:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    app = h.App(folder)
    app.start()
    app.wait_listening()
    doc = app.wait_exact_list(h.expected_list(rows(app), "127.0.0.1"))
    return app, doc


def settle(app: h.App, threads: int, fds: list[str], bound: float) -> tuple[int, int, float]:
    """Waits (bounded) until the server is back to `threads` threads and the same descriptors."""
    start = time.monotonic()
    while True:
        app.check_alive()
        now_threads, now_fds = app.threads(), app.fds()
        if now_threads == threads and now_fds == fds:
            return now_threads, len(now_fds), time.monotonic() - start
        if time.monotonic() - start > bound:
            extra = sorted(set(now_fds) - set(fds))
            raise AssertionError(f"after {bound} s: {now_threads} threads (was {threads}), "
                                 f"{len(now_fds)} descriptors (was {len(fds)}); new: {extra[:10]}")
        time.sleep(0.1)


def baseline(app: h.App, bound: float = 60.0) -> tuple[int, list[str]]:
    """The server at rest: Qt's pooled threads from the scan and the server's idle connection
    threads have expired, and the counts have held still for a few seconds."""
    start = time.monotonic()
    last, since = None, time.monotonic()
    while time.monotonic() - start < bound:
        app.check_alive()
        now = (app.threads(), app.fds())
        if now != last or "Thread (pooled)" in app.thread_names():
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= 3.0:
            return now
        time.sleep(0.25)
    raise AssertionError(f"the thread and descriptor counts never settled: {app.thread_names()}")


def finish(app: h.App, threads: int, fds: list[str], bound: float) -> None:
    t, n, took = settle(app, threads, fds, bound)
    print(f"threads {threads} before, {t} after; descriptors {len(fds)} before, {n} after "
          f"(settled in {took:.1f} s)")
    code = app.stop(signal.SIGTERM)
    h.check(code == 0, f"exit status {code}:\n{app.stderr()[-3000:]}")


# --- the table of malformed and odd requests --------------------------------------------------


@dataclass
class Case:
    name: str
    send: bytes | Sequence[bytes]
    expect: Sequence[bytes | None]  # acceptable answers; None stands for silence (closed, no byte)
    half_close: bool = False  # shut the sending side after the request (an incomplete one ends)
    note: str = ""  # why this answer (the rule it follows, or "open" for a pinned choice)


def req(line: str, *headers: str, body: bytes = b"") -> bytes:
    return (line + "\r\n" + "".join(x + "\r\n" for x in headers) + "\r\n").encode("latin-1") + body


def cases(app: h.App, doc: bytes) -> list[Case]:
    LIST = h.answer("200 OK", "application/xml", doc)
    LIST_HEAD = LIST[:-len(doc)]
    a = open(os.path.join(app.widgets, "a.zip"), "rb").read()
    A = h.answer("200 OK", "application/zip", a)
    A_HEAD = A[:-len(a)]
    BARE_OK = b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"
    NF = h.NOT_FOUND
    E431 = b"HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n\r\n"
    E413 = b"HTTP/1.1 413 Content Too Large\r\nConnection: close\r\n\r\n"

    def invalid(text: str) -> bytes:
        return h.error_500(f'"{text}" is an invalid integer'.encode())

    def out_of_range(row: int) -> bytes:
        return h.error_500(f"Index Out of range Cell[Col=4 Row={row}]".encode())

    def get(target: str, version: str = "HTTP/1.1", method: str = "GET") -> bytes:
        return req(f"{method} {target} {version}", "Host: 127.0.0.1")

    head_exact = req("GET /widgetlist.xml HTTP/1.1", "X-Pad: " + "p" * (8192 - 50))
    pad = 8192 - len(head_exact)
    head_exact = req("GET /widgetlist.xml HTTP/1.1", "X-Pad: " + "p" * (8192 - 50 + pad))
    assert len(head_exact) == 8192
    head_over = req("GET /widgetlist.xml HTTP/1.1", "X-Pad: " + "p" * (8192 - 50 + pad + 1))
    # Beyond the fixed cases the rule is that of a request line without a space: a request the
    # parser rejects gets no answer, the connection is just closed.
    open_ = "rejected by the parser: closed without an answer"

    return [
        # routing and the failure table
        Case("list", get("/widgetlist.xml"), [LIST], note="routing 1"),
        Case("query dropped", get("/widgetlist.xml?all=1"), [LIST], note="path ends at ?"),
        Case("empty query", get("/widgetlist.xml?"), [LIST]),
        Case("other letter case", get("/WidgetList.xml"), [NF], note="case-sensitive"),
        Case("trailing slash", get("/widgetlist.xml/"), [NF]),
        Case("no extension", get("/widgetlist"), [NF]),
        Case("root", get("/"), [NF]),
        Case("fragment kept", get("/widgetlist.xml#top"), [NF], note="only ? ends the path"),
        Case("double slash", get("//widgetlist.xml"), [NF]),
        Case("widgets without slash", get("/widgets"), [NF]),
        Case("widgets alone", get("/widgets/"), [invalid("")]),
        Case("row 1 with name", get("/widgets/1/anything.zip"), [A]),
        Case("row 1 trailing slash", get("/widgets/1/"), [A]),
        Case("row 1 bare", get("/widgets/1"), [A]),
        Case("row with spaces", get("/widgets/%201%20/x.zip"), [A], note="row text trimmed"),
        Case("plus sign", get("/widgets/+1/x.zip"), [A], note="optional sign"),
        Case("letters", get("/widgets/abc/x.zip"), [invalid("abc")]),
        Case("empty row text", get("/widgets//1/x.zip"), [invalid("")]),
        Case("minus one", get("/widgets/-1/x.zip"), [out_of_range(-1)]),
        Case("N+1", get("/widgets/4/x.zip"), [out_of_range(4)]),
        Case("int32 max", get("/widgets/2147483647/x.zip"), [out_of_range(2147483647)]),
        Case("past int32", get("/widgets/2147483648/x.zip"), [invalid("2147483648")]),
        Case("row 0", get("/widgets/0/x.zip"), [NF], note="decision: header row refused"),
        Case("unchecked row", get("/widgets/2/b.zip"), [NF], note="decision: unchecked refused"),
        Case("traversal in name", get("/widgets/1%2F..%2F..%2Fetc%2Fpasswd"), [A],
             note="only the row number counts"),
        Case("traversal as row", get("/widgets/..%2F..%2Fetc%2Fpasswd/x"), [invalid("..")]),
        # percent escapes
        Case("escaped letter", get("/%77idgetlist.xml"), [LIST]),
        Case("escaped dot", get("/widgetlist%2Exml"), [LIST]),
        Case("escaped digit", get("/widgets/%31/x.zip"), [A]),
        Case("short escape", get("/widgetlist%2.xml"), [NF], note="kept as written"),
        Case("bad hex escape", get("/widgetlist.xml%zz"), [NF]),
        Case("escape at end", get("/widgetlist.xml%"), [NF]),
        Case("escaped NUL in path", get("/widgetlist.xml%00"), [NF]),
        Case("escaped NUL as row", get("/widgets/%00/x.zip"), [invalid("")],
             note="codes 0 to 32 are trimmed"),
        # absolute targets
        Case("absolute target", get("http://127.0.0.1/widgetlist.xml"), [LIST]),
        Case("absolute with port and query", get("http://example.com:8080/widgets/1/a.zip?x=1"),
             [A]),
        Case("absolute IPv6 host", get("http://[::1]/widgetlist.xml"), [LIST]),
        # methods and versions
        Case("HEAD list", get("/widgetlist.xml", method="HEAD"), [LIST_HEAD]),
        Case("HEAD download", get("/widgets/1/a.zip", method="HEAD"), [A_HEAD]),
        Case("lower-case get, HTTP/1.0", get("/widgetlist.xml", "HTTP/1.0", "get"), [LIST]),
        Case("mixed-case method", get("/widgetlist.xml", method="GeT"), [LIST]),
        Case("POST with body", req("POST /widgetlist.xml HTTP/1.1", "Content-Length: 5",
                                   body=b"hello"), [LIST], note="body read and ignored"),
        Case("lower-case post download", req("post /widgets/1/x HTTP/1.1", "Content-Length: 0"),
             [A]),
        Case("POST with Expect", req("POST /widgetlist.xml HTTP/1.1", "Content-Length: 3",
                                     "Expect: 100-continue", body=b"abc"), [LIST]),
        Case("PUT", req("PUT /widgetlist.xml HTTP/1.1", "Content-Length: 0"), [BARE_OK]),
        Case("PUT with body", req("PUT /x HTTP/1.1", "Content-Length: 4", body=b"data"),
             [BARE_OK]),
        Case("DELETE", get("/widgets/1/a.zip", method="DELETE"), [BARE_OK]),
        Case("OPTIONS *", get("*", method="OPTIONS"), [BARE_OK]),
        Case("TRACE", get("/", method="TRACE"), [BARE_OK]),
        Case("unknown word", get("/widgetlist.xml", method="FROBNICATE"), [BARE_OK]),
        Case("long method", get("/widgetlist.xml", method="M" * 200), [BARE_OK]),
        Case("HTTP/1.0 answered as 1.1", get("/", "HTTP/1.0"), [NF]),
        Case("keep-alive asked", req("GET /widgetlist.xml HTTP/1.1", "Connection: keep-alive"),
             [LIST], note="one request per connection"),
        # pipelining: one answer, then the connection closes
        Case("pipelined", get("/widgetlist.xml") + get("/widgets/1/a.zip"), [LIST]),
        Case("pipelined after PUT", req("PUT / HTTP/1.1", "Content-Length: 0") +
             get("/widgetlist.xml"), [BARE_OK]),
        # limits
        Case("header of exactly 8192 bytes", head_exact, [LIST], note="decision: 8 KiB"),
        Case("header of 8193 bytes", head_over, [E431], note="decision: 431"),
        Case("request line over 8 KiB", get("/widgetlist.xml?" + "q" * 9000), [E431]),
        Case("many small headers", req("GET / HTTP/1.1", *[f"X-{i}: v" for i in range(1500)]),
             [E431]),
        Case("body over 1 MiB announced", req("POST /widgetlist.xml HTTP/1.1",
                                              "Content-Length: 1048577"), [E413],
             note="decision: 413"),
        Case("body of exactly 1 MiB", req("POST /widgetlist.xml HTTP/1.1",
                                          "Content-Length: 1048576", body=bytes(1 << 20)),
             [LIST]),
        Case("chunked body over 1 MiB",
             req("POST /widgetlist.xml HTTP/1.1", "Transfer-Encoding: chunked") +
             b"180000\r\n" + bytes(0x180000) + b"\r\n0\r\n\r\n", [E413, None],
             note="413, or the reset that closing on unread data may bring"),
        # malformed: no answer, or the choices pinned
        Case("no space", b"GET\r\n\r\n", [None], note="not answered"),
        Case("no space, long", b"GET/widgetlist.xml\r\n\r\n", [None]),
        Case("bare LF line ends", b"GET /widgetlist.xml HTTP/1.1\n\n", [None], note=open_),
        Case("HTTP/0.9 style", b"GET /widgetlist.xml\r\n\r\n", [None], note=open_),
        Case("HTTP/0.9, no blank line", b"GET /widgetlist.xml\r\n", [None], half_close=True,
             note=open_),
        Case("raw NUL in target", b"GET /widget\0list.xml HTTP/1.1\r\n\r\n", [None],
             note=open_),
        Case("raw NUL in header", b"GET /widgetlist.xml HTTP/1.1\r\nX: a\0b\r\n\r\n", [None],
             note=open_),
        Case("header without colon", b"GET /widgetlist.xml HTTP/1.1\r\nNoColon\r\n\r\n",
             [None], note=open_),
        Case("folded header", b"GET /widgetlist.xml HTTP/1.1\r\nX: a\r\n b\r\n\r\n", [LIST],
             note="obsolete line folding is still parsed"),
        Case("bad version", get("/widgetlist.xml", "HTTX/1.1"), [None], note=open_),
        Case("space in target", b"GET /widget list.xml HTTP/1.1\r\n\r\n", [None], note=open_),
        Case("raw non-ASCII target", "GET /widgets/1/é.zip HTTP/1.1\r\n\r\n".encode(), [A],
             note="bytes above 127 pass the parser; only the row number counts"),
        Case("Content-Length not a number", req("POST / HTTP/1.1", "Content-Length: abc"),
             [None], note=open_),
        Case("negative Content-Length", req("POST / HTTP/1.1", "Content-Length: -5"), [None],
             note=open_),
        Case("two Content-Lengths", req("POST / HTTP/1.1", "Content-Length: 1",
                                        "Content-Length: 2", body=b"xy"), [None], note=open_),
        Case("empty lines only", b"\r\n\r\n", [None], half_close=True, note=open_),
        Case("blank line before request", b"\r\n" + get("/widgetlist.xml"), [None],
             note=open_),
        Case("binary garbage", bytes(random.Random(5).getrandbits(8) for _ in range(3000)),
             [None], half_close=True, note=open_),
        # incomplete requests ended by the client
        Case("half a request line", b"GET /widgetl", [None], half_close=True,
             note="incomplete: nothing to answer"),
        Case("headers without end", b"GET /widgetlist.xml HTTP/1.1\r\nHost: x\r\n", [None],
             half_close=True),
        Case("body shorter than announced", req("POST /widgetlist.xml HTTP/1.1",
                                                "Content-Length: 10", body=b"12345"), [None],
             half_close=True),
        Case("request in pieces", [b"GE", b"T /widgetli", b"st.xml HTTP/1.1\r", b"\n\r\n"],
             [LIST], note="split across packets"),
    ]


def run_malformed(folder: str, args) -> None:
    app, doc = start(folder)
    try:
        threads, fds = baseline(app)
        table = cases(app, doc)
        failures = []
        outcomes: dict[str, int] = {}
        for c in table:
            pieces = [c.send] if isinstance(c.send, (bytes, bytearray)) else c.send
            got, how = h.raw_exchange(pieces, half_close=c.half_close, timeout=15,
                                      pause=0.05 if len(pieces) > 1 else 0)
            app.check_alive()
            ok = False
            for want in c.expect:
                if want is None and got == b"" and how in ("closed", "reset"):
                    ok = True
                elif want is not None and got == want and how in ("closed", "reset"):
                    ok = True  # a reset after the whole answer: the client sent more than read
            label = ("silence" if got == b"" else got.split(b"\r\n", 1)[0].decode("latin-1"))
            outcomes[label] = outcomes.get(label, 0) + 1
            print(f"  {'ok ' if ok else 'BAD'} {c.name:32} -> {label} ({how})")
            if not ok:
                failures.append(f"{c.name}: got {got[:300]!r} ({how}); expected one of "
                                f"{[x[:120] if x else None for x in c.expect]}")
        print(f"{len(table)} malformed or odd requests: " +
              ", ".join(f"{n} x {k}" for k, n in sorted(outcomes.items())))
        h.check(not failures, "\n".join(failures))
        h.check(app.fetch_list() == doc, "the list changed")
        finish(app, threads, fds, bound=30)
    finally:
        app.kill()


# --- slow clients ----------------------------------------------------------------------------


def run_slow(folder: str, args) -> None:
    app, doc = start(folder)
    count = args.connections
    try:
        threads, fds = baseline(app)
        dribble = b"GET /widgetlist.xml HTTP/1.1\r\nX-Slow: " + b"s" * 64

        silent = set(range(0, count, 10))  # these never send a byte at all

        def open_one(i: int) -> tuple[socket.socket, float]:
            s = socket.create_connection(("127.0.0.1", h.PORT), timeout=10)
            if i not in silent:
                s.sendall(dribble[:1])
            s.setblocking(False)
            return s, time.monotonic()

        # The silent ones one after another: in a burst, a full listen backlog can drop the last
        # ACK of a handshake, and a client that never sends would not notice that the server
        # never took its connection. The talking ones in parallel: a burst loses some SYNs,
        # which the client sends again only after a second.
        t0 = time.monotonic()
        first = [open_one(i) for i in sorted(silent)]
        with ThreadPoolExecutor(32) as pool:
            rest = list(pool.map(open_one, [i for i in range(count) if i not in silent]))
        order = sorted(silent) + [i for i in range(count) if i not in silent]
        pairs = dict(zip(order, first + rest))
        socks = [pairs[i][0] for i in range(count)]
        opened = [pairs[i][1] for i in range(count)]
        connect_time = time.monotonic() - t0
        closed_at: dict[int, float] = {}
        sel = selectors.DefaultSelector()
        for i, s in enumerate(socks):
            sel.register(s, selectors.EVENT_READ, i)
        stop = threading.Event()
        sent = [1] * count
        early_answers = []

        def pump() -> None:
            """Sends every talking connection its next byte every 2 s; notes when each closes."""
            next_send = time.monotonic() + 2
            while not stop.is_set() and len(closed_at) < count:
                for key, _ in sel.select(timeout=0.1):
                    i = key.data
                    try:
                        data = socks[i].recv(4096)
                    except (ConnectionResetError, BlockingIOError):
                        data = b""
                    if data:
                        early_answers.append((i, data[:80]))
                    closed_at[i] = time.monotonic() - opened[i]
                    sel.unregister(socks[i])
                if time.monotonic() >= next_send:
                    next_send += 2
                    for i, s in enumerate(socks):
                        if i not in closed_at and i not in silent:
                            try:
                                s.send(dribble[sent[i] % len(dribble):][:1])
                                sent[i] += 1
                            except OSError:
                                pass

        pumper = threading.Thread(target=pump)
        pumper.start()
        try:
            held = app.threads() - threads
            held_fds = len(app.fds()) - len(fds)
            # a slow but complete client is served meanwhile
            slow_ok: list = []
            slow_client = threading.Thread(target=lambda: slow_ok.append(h.raw_exchange(
                [b"GET /widget", b"list.xml HTT", b"P/1.1\r\n", b"\r\n"], pause=1.5,
                timeout=20)))
            slow_client.start()
            latencies = []
            for _ in range(args.samples):
                t = time.monotonic()
                status, _, body = h.http_get("/widgetlist.xml", timeout=5)
                latencies.append((time.monotonic() - t) * 1000)
                h.check(status == 200 and body == doc, "the list under load differs")
                held = max(held, app.threads() - threads)
                held_fds = max(held_fds, len(app.fds()) - len(fds))
                time.sleep(0.1)
            slow_client.join()
            open_during = count - len(closed_at)
            pumper.join(timeout=HEADER_DEADLINE + 15)
            h.check(not pumper.is_alive(),
                    f"{count - len(closed_at)} slow connections still open "
                    f"{HEADER_DEADLINE + 15:.0f} s after they began; the others closed after "
                    f"{sorted(closed_at.values())[:1]} to {sorted(closed_at.values())[-1:]} s")
        finally:
            stop.set()
            pumper.join()
            for s in socks:
                s.close()
        times = sorted(t for i, t in closed_at.items() if i not in silent)
        quiet = sorted(t for i, t in closed_at.items() if i in silent)
        print(f"{count} slow connections ({len(silent)} of them silent) opened in "
              f"{connect_time:.1f} s; {held} server threads "
              f"and {held_fds} sockets held for them; {open_during} still open after the "
              "latency samples")
        ordered = sorted(latencies)
        p90 = ordered[int(len(ordered) * 0.9) - 1]
        print(f"list latency under them over {len(latencies)} requests: median "
              f"{statistics.median(latencies):.1f} ms, 90th percentile {p90:.1f} ms, "
              f"max {ordered[-1]:.1f} ms")
        print(f"the server closed them {times[0]:.1f} to {times[-1]:.1f} s after they opened "
              f"(the silent ones {quiet[0]:.1f} to {quiet[-1]:.1f} s)")
        h.check(slow_ok == [(h.answer("200 OK", "application/xml", doc), "closed")],
                f"a slow but complete request was not served: {slow_ok!r:.200}")
        h.check(not early_answers, f"slow connections got answers: {early_answers[:3]}")
        # judged on the 90th percentile: on a shared 2-core machine the scheduler alone can hold
        # a single request back; a starved server would show in most requests
        h.check(p90 < args.latency_limit_ms,
                f"list latency {p90:.1f} ms (90th percentile) over {args.latency_limit_ms} ms")
        h.check(ordered[-1] < 10 * args.latency_limit_ms,
                f"a list request took {ordered[-1]:.1f} ms")
        h.check(held >= count * 0.9, f"only {held} threads for {count} connections: "
                                     "were they really held?")
        h.check(min(times[0], quiet[0]) >= HEADER_DEADLINE - 1.5,
                f"a slow connection was closed after {times[0]:.1f} s, before the deadline")
        h.check(times[-1] <= HEADER_DEADLINE + 10,
                f"a slow connection lived {times[-1]:.1f} s, past the deadline")
        finish(app, threads, fds, bound=30)
    finally:
        app.kill()


# --- clients that leave in the middle of a download --------------------------------------------


def run_disconnects(folder: str, args) -> None:
    app, doc = start(folder)
    big = open(os.path.join(app.widgets, "sub", "big.zip"), "rb").read()
    request = b"GET /widgets/3/big.zip HTTP/1.1\r\n\r\n"
    try:
        threads, fds = baseline(app)
        # one client that asks and then never reads: dropped after the send timeout
        stalled = socket.create_connection(("127.0.0.1", h.PORT))
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.sendall(request)
        stalled_since = time.monotonic()

        rng = random.Random(11)
        cut = 0
        for i in range(args.disconnects):
            with socket.create_connection(("127.0.0.1", h.PORT), timeout=10) as s:
                s.sendall(request)
                want = rng.choice([0, 1, 100, 65536, 1 << 20, 8 << 20])
                got = 0
                while got < want:
                    chunk = s.recv(min(65536, want - got))
                    if not chunk:
                        break
                    got += len(chunk)
                if i % 2:  # a reset instead of an orderly close
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                cut += 1
            app.check_alive()
        # a client that closes before its request is complete
        for _ in range(10):
            with socket.create_connection(("127.0.0.1", h.PORT)) as s:
                s.sendall(request[:10])

        # several clients download the same package at once, whole
        def whole(_: int) -> bool:
            status, _, body = h.http_get("/widgets/3/big.zip", timeout=60)
            return status == 200 and body == big
        with ThreadPoolExecutor(4) as pool:
            h.check(all(pool.map(whole, range(4))), "parallel downloads differ from the file")
        h.check(app.fetch_list() == doc, "the list changed")
        print(f"{cut} downloads of a {BIG_MIB} MiB package cut short (half by reset), 10 "
              "requests abandoned, 4 parallel whole downloads compared")

        stalled.setblocking(False)
        dropped = None
        deadline = stalled_since + SEND_TIMEOUT + 20
        while time.monotonic() < deadline:
            app.check_alive()
            # the server's send fails once it gives up: the socket then reports an error or EOF
            try:
                s_err = stalled.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                peek = stalled.recv(1, socket.MSG_PEEK)
                gone = s_err != 0 or peek == b""
            except BlockingIOError:
                gone = False
            except OSError:
                gone = True
            threads_now = app.threads()
            if gone or threads_now == threads:
                dropped = time.monotonic() - stalled_since
                break
            time.sleep(0.5)
        stalled.close()
        h.check(dropped is not None, "a client that never reads was not dropped")
        print(f"a client that never read was dropped after {dropped:.0f} s")
        h.check(dropped >= SEND_TIMEOUT - 2, f"dropped after {dropped:.0f} s, before the timeout")
        finish(app, threads, fds, bound=30)
    finally:
        app.kill()


SCENARIOS = {
    "malformed": (prepare, run_malformed),
    "slow": (prepare, run_slow),
    "disconnects": (prepare, run_disconnects),
}


def extra(parser) -> None:
    parser.add_argument("--connections", type=int, default=500)
    parser.add_argument("--samples", type=int, default=30)
    parser.add_argument("--latency-limit-ms", type=float, default=100.0)
    parser.add_argument("--disconnects", type=int, default=40)


if __name__ == "__main__":
    h.main(SCENARIOS, extra)
