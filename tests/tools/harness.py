"""Runs the real tovimo-widgets executable in a private network namespace and talks to it.

A scenario has two halves: `prepare(folder)` runs outside the namespace (as the invoking user, so
root can make files that the namespace cannot read), `run(folder)` runs inside a fresh user and
network namespace (`unshare -rn`), where the program can listen on port 80 without touching the
host. Where user namespaces cannot be made (a chroot, some containers) root still gets a network
namespace alone (`unshare -n`), and files cannot be locked away from it (`lock_file` says so);
where neither can be made the scenario is skipped. Both halves are functions of the calling
script; `main` wires them together.
"""

from __future__ import annotations

import argparse
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import xml.etree.ElementTree as ET
from dataclasses import dataclass
from typing import Callable, Iterable, Optional

PORT = 80
EXE_NAME = "tovimo-widgets"
LOCKED_UID = 12345  # a user that the namespace does not map: its 000 files stay unreadable

# --- the widget list as the service must write it ---------------------------------------------


def safe_name(data: bytes) -> str:
    return "".join(chr(b) if (48 <= b <= 57 or 65 <= b <= 90 or 97 <= b <= 122 or b == 95)
                   else "_" for b in data)


def file_name_only(rel: bytes) -> bytes:
    cut = max(rel.rfind(b"\\"), rel.rfind(b":"))
    name = rel[cut + 1:]
    dot = name.rfind(b".")
    return name if dot < 0 else name[:dot]


def title_compare(a: bytes, b: bytes) -> int:
    def up(c: int) -> int:
        return c - 32 if 97 <= c <= 122 else c
    for x, y in zip(a, b):
        if up(x) != up(y):
            return up(x) - up(y)
    return len(a) - len(b)


def fs_bytes(text: str) -> bytes:
    """A path or title as the bytes the program holds (file names may carry escaped bytes)."""
    return text.encode("utf-8", "surrogateescape")


def rel_text(rel: str) -> bytes:
    """A path below the widgets folder ("/" separated) as the catalogue writes it."""
    return fs_bytes(rel).replace(b"/", b"\\")


@dataclass
class Row:
    rel: str  # "/" between folders
    title: Optional[str]  # None when the package reads as failed (or has an empty title)
    checked: bool
    size: int  # what the list must show (-1 for a vanished file)


HEAD = '<?xml version="1.0" encoding="UTF-8"?>\n<rsp stat="ok">\n<list>\n'
TAIL = "</list>\n</rsp>\n"


def list_entry(row_number: int, rel: bytes, title: Optional[bytes], size: int, host: str) -> str:
    ident = safe_name(file_name_only(rel))
    shown = safe_name(title) if title else ident
    return (f'\t<widget id="{ident}">\n\t\t<title>{shown}</title>\n'
            f'\t\t<compression size="{size}" type="zip"/>\n\t\t<description></description>\n'
            f"\t\t<download>http://{host}/widgets/{row_number}/{ident}.zip</download>\n"
            "\t</widget>\n")


def sorted_rows(rows: Iterable[Row]) -> list[Row]:
    """Rows in the title order of the catalogue. Titles must be distinct to make it unique."""
    import functools
    return sorted(rows, key=functools.cmp_to_key(
        lambda a, b: title_compare(fs_bytes(a.title or ""), fs_bytes(b.title or ""))))


def expected_list(rows: list[Row], host: str) -> bytes:
    """The whole document for rows given in catalogue order (row numbers 1..N)."""
    body = "".join(list_entry(i, rel_text(r.rel), fs_bytes(r.title) if r.title else None,
                              r.size, host)
                   for i, r in enumerate(rows, 1) if r.checked)
    return (HEAD + body + TAIL).encode("ascii")


def answer(status: str, content_type: Optional[str] = None, body: Optional[bytes] = None) -> bytes:
    """An answer as the service writes it: Connection, Content-Type, Content-Length, body."""
    head = f"HTTP/1.1 {status}\r\nConnection: close\r\n"
    if content_type is not None:
        head += f"Content-Type: {content_type}\r\n"
    if body is not None:
        head += f"Content-Length: {len(body)}\r\n"
    return head.encode() + b"\r\n" + (body or b"")


NOT_FOUND = answer("404 Not Found", "application/html", b"Not Found")


def error_500(message: bytes, content_type: Optional[str] = "application/zip") -> bytes:
    return answer("500 Internal Server Error", content_type, message)


def _match_key(line: bytes) -> bytes | str:
    try:
        return line.decode("utf-8").lower()
    except UnicodeDecodeError:
        return line.lower()  # bytes: ASCII letters only


def kept_selection(rows: list[Row], original: bytes) -> bytes:
    """selected.txt as a write leaves it: the checked rows in row order, then every line of
    `original` that matches none of them (a line for a missing package stays), blank ones left
    out."""
    checked = [rel_text(r.rel) for r in sorted_rows(rows) if r.checked]
    keys = {_match_key(c) for c in checked}
    lines = re.split(rb"\r\n|\r|\n", original)
    if lines and lines[-1] == b"":
        lines.pop()
    kept = [line for line in lines if line and _match_key(line) not in keys]
    return b"".join(line + b"\r\n" for line in checked + kept)


def parse_list(doc: bytes) -> list[dict]:
    """The entries of a widget list document, checking it is well-formed ASCII XML."""
    doc.decode("ascii")
    root = ET.fromstring(doc)
    if root.tag != "rsp" or root.get("stat") != "ok":
        raise AssertionError(f"unexpected root {root.tag} {root.attrib}")
    entries = []
    for w in root.find("list"):
        comp = w.find("compression")
        entries.append({"id": w.get("id"), "title": w.findtext("title"),
                        "size": int(comp.get("size")), "type": comp.get("type"),
                        "download": w.findtext("download"),
                        "description": w.findtext("description")})
    return entries


# --- clients ----------------------------------------------------------------------------------


def raw_exchange(data: bytes | Iterable[bytes], host: str = "127.0.0.1", timeout: float = 10.0,
                 half_close: bool = False, pause: float = 0.0) -> tuple[bytes, str]:
    """Sends `data` (pieces `pause` seconds apart) and reads until the server closes.

    Returns the bytes received and how the connection ended: "closed", "reset" or "timeout".
    """
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    pieces = [data] if isinstance(data, (bytes, bytearray)) else list(data)
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect((host, PORT))
        try:
            for i, piece in enumerate(pieces):
                if i and pause:
                    time.sleep(pause)
                s.sendall(piece)
            if half_close:
                s.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass
        got = bytearray()
        deadline = time.monotonic() + timeout
        while True:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                return bytes(got), "timeout"
            except ConnectionResetError:
                return bytes(got), "reset"
            if not chunk:
                return bytes(got), "closed"
            got += chunk


def held_connection(port: int, head: bytes, source: str = "127.0.0.2") -> socket.socket:
    """A connection to `port` on 127.0.0.1 from another local address that has sent `head` and is
    left open: one of many an attacker holds. The caller closes it."""
    s = socket.socket()
    try:
        s.bind((source, 0))
        s.settimeout(30)
        s.connect(("127.0.0.1", port))
        s.sendall(head)
    except OSError:
        s.close()
        raise
    return s


def http_get(path: str, host: str = "127.0.0.1", method: str = "GET",
             timeout: float = 10.0) -> tuple[int, dict, bytes]:
    """One request with Python's http.client; returns status, headers (lower-case), body."""
    conn = http.client.HTTPConnection(host, PORT, timeout=timeout)
    try:
        conn.request(method, path)
        resp = conn.getresponse()
        body = resp.read()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, body
    finally:
        conn.close()


def curl(url: str, out_file: Optional[str] = None, timeout: float = 30.0) -> tuple[int, bytes]:
    """Fetches `url` with curl; returns the HTTP status and the body (or the bytes written)."""
    cmd = ["curl", "-g", "-sS", "--max-time", str(int(timeout)), "-w", "%{http_code}",
           "-o", out_file or "-", url]
    proc = subprocess.run(cmd, capture_output=True, timeout=timeout + 5)
    if proc.returncode != 0:
        raise AssertionError(f"curl {url} failed: {proc.returncode} {proc.stderr!r}")
    if out_file:
        with open(out_file, "rb") as f:
            return int(proc.stdout.decode()), f.read()
    return int(proc.stdout[-3:].decode()), proc.stdout[:-3]


# --- the program ------------------------------------------------------------------------------


class App:
    """A copy of the executable in its own folder, started and stopped like a user would."""

    def __init__(self, folder: str):
        self.folder = folder
        self.exe = os.path.join(folder, EXE_NAME)
        self.widgets = os.path.join(folder, "widgets")
        self.selection = os.path.join(folder, "selected.txt")
        self.proc: Optional[subprocess.Popen] = None
        self.stderr_path = os.path.join(folder, "stderr.txt")

    @property
    def widgets_text(self) -> bytes:
        """`WidgetsDir` as the program names it in messages."""
        return fs_bytes(os.path.realpath(self.folder)) + b"/widgets/"

    def start(self, *args: str) -> None:
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        self._err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([self.exe, *args], cwd="/", env=env, stdin=subprocess.DEVNULL,
                                     stdout=self._err, stderr=self._err,
                                     preexec_fn=die_with_parent)

    @property
    def pid(self) -> int:
        assert self.proc is not None
        return self.proc.pid

    def stderr(self) -> str:
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def check_alive(self) -> None:
        if self.proc is None or self.proc.poll() is not None:
            raise AssertionError(f"the program has ended (status "
                                 f"{self.proc.returncode if self.proc else None}); its output:\n"
                                 f"{self.stderr()[-4000:]}")

    def wait_listening(self, host: str = "127.0.0.1", bound: float = 30.0) -> float:
        """Polls the port until it accepts; returns the seconds it took."""
        start = time.monotonic()
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        while True:
            self.check_alive()
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.settimeout(1.0)
                if s.connect_ex((host, PORT)) == 0:
                    return time.monotonic() - start
            if time.monotonic() - start > bound:
                raise AssertionError(f"port {PORT} not listening after {bound} s")
            time.sleep(0.02)

    def fetch_list(self, host: str = "127.0.0.1") -> bytes:
        status, headers, body = http_get("/widgetlist.xml", host)
        if status != 200 or headers.get("content-type") != "application/xml":
            raise AssertionError(f"list answer {status} {headers}")
        return body

    def wait_list(self, want: Callable[[bytes], bool], host: str = "127.0.0.1",
                  bound: float = 60.0) -> bytes:
        """Polls the list until `want` accepts it (the scan has finished); bounded."""
        start = time.monotonic()
        last = b""
        while time.monotonic() - start < bound:
            self.check_alive()
            last = self.fetch_list(host)
            if want(last):
                return last
            time.sleep(0.05)
        raise AssertionError(f"the list did not reach the expected state in {bound} s; "
                             f"last one:\n{last.decode('ascii', 'replace')}")

    def wait_exact_list(self, doc: bytes, host: str = "127.0.0.1", bound: float = 60.0) -> bytes:
        try:
            return self.wait_list(lambda got: got == doc, host, bound)
        except AssertionError as e:
            raise AssertionError(f"{e}\nexpected:\n{doc.decode('ascii', 'replace')}") from None

    def status_field(self, name: str) -> str:
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.split(":", 1)[1].strip()
        raise KeyError(name)

    def peak_rss_mb(self) -> float:
        return int(self.status_field("VmHWM").split()[0]) / 1024.0

    def threads(self) -> int:
        return len(os.listdir(f"/proc/{self.pid}/task"))

    def thread_names(self) -> list[str]:
        names = []
        for tid in os.listdir(f"/proc/{self.pid}/task"):
            try:
                with open(f"/proc/{self.pid}/task/{tid}/comm") as f:
                    names.append(f.read().strip())
            except OSError:
                pass
        return sorted(names)

    def fds(self) -> list[str]:
        out = []
        for fd in os.listdir(f"/proc/{self.pid}/fd"):
            try:
                out.append(os.readlink(f"/proc/{self.pid}/fd/{fd}"))
            except OSError:
                pass
        return sorted(out)

    def stop(self, sig: int = signal.SIGTERM, bound: float = 30.0) -> int:
        """Sends `sig` and waits (bounded) for the exit status."""
        assert self.proc is not None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=bound)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"the program did not end within {bound} s of signal {sig}")
        finally:
            self._err.close()

    def kill(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def install(exe: str, folder: str) -> App:
    """Copies the executable into `folder` (which gets "widgets" beside it)."""
    app = App(folder)
    shutil.copy2(exe, app.exe)
    os.makedirs(app.widgets, exist_ok=True)
    return app


def write_selection(app: App, lines: list[bytes], end: bytes = b"\r\n") -> None:
    with open(app.selection, "wb") as f:
        f.write(b"".join(line + end for line in lines))


# How the namespace is made: "-rn" (a user namespace too) or "-n" (root only, no user namespace).
UNSHARE_MODE = "-rn"


def lock_file(path: str) -> bool:
    """Makes `path` unreadable inside the namespace; False when this user cannot do that.

    Only a user namespace makes it work for root: a file owned by a user the namespace does not
    map, with mode 000, is closed even to the namespace's root."""
    if os.geteuid() != 0 or not UNSHARE_MODE.startswith("-r"):
        return False
    os.chown(path, LOCKED_UID, LOCKED_UID, follow_symlinks=False)
    os.chmod(path, 0)
    return True


def unlock_tree(folder: str) -> None:
    for dirpath, dirnames, filenames in os.walk(folder):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            try:
                if not os.path.islink(p) and os.stat(p).st_uid == LOCKED_UID:
                    os.chown(p, os.geteuid(), os.getegid())
                    os.chmod(p, 0o755)
            except OSError:
                pass
    # folders that were locked are only now walkable
    for dirpath, dirnames, _ in os.walk(folder):
        for name in dirnames:
            p = os.path.join(dirpath, name)
            if not os.path.islink(p):
                os.chmod(p, 0o755)


class Skip(Exception):
    """The machine lacks what the scenario needs (CTest reports it as skipped)."""


SKIP_CODE = 77


def check(cond: bool, message: str) -> None:
    if not cond:
        raise AssertionError(message)


# --- namespace plumbing -----------------------------------------------------------------------

INNER_FLAG = "--inside-namespace"


def die_with_parent() -> None:
    """Ends this process when its parent goes (a test runner's timeout must leave nothing)."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG


def bring_loopback_up() -> None:
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def main(scenarios: dict[str, tuple[Optional[Callable[[str, argparse.Namespace], None]],
                                    Callable[[str, argparse.Namespace], None]]],
         extra_args: Callable[[argparse.ArgumentParser], None] = lambda p: None,
         modes: tuple[str, ...] = ("-rn", "-n")) -> None:
    """Command line: --exe PATH --scenario NAME [--keep]. Prepares outside, runs inside.

    `modes`: the unshare options tried in turn ("-rmn" for a mount namespace of its own too)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--scenario", required=True, choices=sorted(scenarios))
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    parser.add_argument("--folder")
    parser.add_argument(INNER_FLAG, action="store_true")
    extra_args(parser)
    args = parser.parse_args()
    prepare, run = scenarios[args.scenario]

    if args.inside_namespace:
        die_with_parent()
        bring_loopback_up()
        try:
            run(args.folder, args)
        except Skip as e:
            print(f"skipped: {e}")
            sys.exit(SKIP_CODE)
        except BaseException:
            traceback.print_exc()
            sys.exit(1)
        sys.exit(0)

    check(shutil.which("unshare") is not None, "unshare (util-linux) is missing")
    global UNSHARE_MODE
    for mode in modes:
        probe = subprocess.run(["unshare", mode, "--", "ip", "link", "set", "lo", "up"],
                               capture_output=True)
        if probe.returncode == 0:
            UNSHARE_MODE = mode
            break
    else:
        print(f"skipped: no private network namespace here ({probe.stderr.decode().strip()})")
        sys.exit(SKIP_CODE)
    folder = tempfile.mkdtemp(prefix=f"tovimo-{args.scenario}-")
    try:
        app = install(os.path.abspath(args.exe), folder)
        if prepare is not None:
            prepare(app.folder, args)
        cmd = ["unshare", UNSHARE_MODE, "--", sys.executable, os.path.abspath(sys.argv[0]),
               *sys.argv[1:], INNER_FLAG, "--folder", folder]
        code = subprocess.run(cmd).returncode
    finally:
        if args.keep:
            print(f"kept {folder}")
        else:
            unlock_tree(folder)
            shutil.rmtree(folder, ignore_errors=True)
    sys.exit(code)
