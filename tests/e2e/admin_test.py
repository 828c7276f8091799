#!/usr/bin/env python3
"""The admin page and its JSON API through the real executable, as a browser and a script use them.

The program runs headless as a normal process on an ephemeral --port with --admin 127.0.0.1:0 and
a --folder of the test's own. Usage:
  admin_test.py --exe build/<preset>/bin/tovimo-widgets --scenario NAME
Scenarios:
  api          sign-in by one-time link, form and token; sessions; the API's reads and changes;
               the security rules (Host, Origin, CSRF header, methods, headers); the service
               port unchanged; a restart keeps the token and the sessions, a new token ends them
  lockout      ten wrong tokens lock the address's sign-in attempts out for a minute, told once
               in the log; signed-in callers and other sites' attempts are not touched by it
  limits       head and body bounds, the connection cap, hostile bytes on the admin port, and
               connections from another address that try to hold every slot
  concurrency  API changes and rescans at once against clients of the service port
  nginx        the API driven through nginx as the README's TLS proxy block sets it up
"""

from __future__ import annotations

import contextlib
import http.client
import json
import os
import random
import re
import shutil
import socket
import ssl
import stat
import subprocess
import sys
import threading
import time
from typing import Optional

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, HERE)

import cli_test as cli  # noqa: E402
import harness as h  # noqa: E402
import widgetgen as g  # noqa: E402

START_LINE = re.compile(r"admin page on http://127\.0\.0\.1:(\d+)/ \(sign-in token in (.+)\)")
CODE_LINE = re.compile(r"admin page sign-in link \(once, within 15 minutes\): "
                       r"http://127\.0\.0\.1:(\d+)/\?code=([0-9a-f]{32})$", re.M)
HOSTILE = "<img src=x onerror=alert(1)>"
SECURITY_HEADERS = {
    "content-security-policy": "default-src 'self'",
    "x-frame-options": "DENY",
    "x-content-type-options": "nosniff",
    "referrer-policy": "no-referrer",
}


def exchange(conn: http.client.HTTPConnection, method: str, path: str, headers: dict,
             body: Optional[bytes]) -> tuple[int, dict, bytes]:
    """One request with exactly these headers (and the body's length); status, headers, body."""
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        for k, v in headers.items():
            conn.putheader(k, v)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


class Admin:
    """The program with its admin page, and the means to talk to both ports."""

    def __init__(self, exe: str, folder: str, tmp: str, name: str, *extra: str):
        self.folder = folder
        self.port = cli.free_port()
        self.app = cli.Headless([exe, "--headless", "--port", str(self.port), "--folder", folder,
                                 "--admin", "127.0.0.1:0", *extra], "/",
                                os.path.join(tmp, name + ".log"))
        deadline = time.monotonic() + 30
        while True:
            m = START_LINE.search(self.app.output())
            code = CODE_LINE.search(self.app.output())
            if m and code:
                break
            h.check(self.app.proc.poll() is None,
                    f"ended with status {self.app.proc.returncode}:\n{self.app.output()}")
            h.check(time.monotonic() < deadline, f"no admin start line:\n{self.app.output()}")
            time.sleep(0.02)
        self.admin_port = int(m.group(1))
        h.check(int(code.group(1)) == self.admin_port, f"sign-in link port {code.group(0)}")
        self.code = code.group(2)
        h.check(m.group(2) == os.path.join(folder, "admin-token"), f"token file {m.group(2)}")
        self.token_file = m.group(2)
        with open(self.token_file) as f:
            self.token = f.read().strip()

    def request(self, method: str, path: str, headers: Optional[dict] = None,
                body: Optional[bytes] = None, port: Optional[int] = None,
                timeout: float = 40.0) -> tuple[int, dict, bytes]:
        conn = http.client.HTTPConnection("127.0.0.1", port or self.admin_port, timeout=timeout)
        return exchange(conn, method, path, {"Host": f"127.0.0.1:{port or self.admin_port}",
                                             **(headers or {})}, body)

    def bearer(self) -> dict:
        return {"Authorization": f"Bearer {self.token}"}

    def api(self, method: str, name: str, body=None, headers: Optional[dict] = None):
        data = json.dumps(body).encode() if body is not None else (b"" if method == "POST"
                                                                    else None)
        status, hdrs, out = self.request(method, "/api/" + name, {**self.bearer(), **(headers or {})},
                                         data)
        check_security_headers(hdrs, name)
        return status, (json.loads(out) if hdrs.get("content-type", "").startswith(
            "application/json") else out)

    def widgets(self) -> dict:
        status, doc = self.api("GET", "widgets")
        h.check(status == 200, f"widgets: {status} {doc}")
        return doc

    def wait_idle(self, count: Optional[int] = None, bound: float = 60) -> dict:
        deadline = time.monotonic() + bound
        while True:
            doc = self.widgets()
            if not doc["scanning"] and (count is None or doc["total"] == count):
                return doc
            h.check(time.monotonic() < deadline, f"scan never ended: {doc}")
            time.sleep(0.05)

    def published(self) -> set[str]:
        return {p["path"] for p in self.widgets()["packages"] if p["published"]}

    def selection(self) -> bytes:
        try:
            with open(os.path.join(self.folder, "selected.txt"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def wait_selection(self, paths: set[str], bound: float = 5.0) -> float:
        want = {p.replace("/", "\\") for p in paths}
        start = time.monotonic()
        while True:
            got = self.selection()
            lines = set(got.split(b"\r\n")) - {b""}
            if lines == {p.encode() for p in want} and (not got or got.endswith(b"\r\n")):
                return time.monotonic() - start
            h.check(time.monotonic() - start < bound,
                    f"selected.txt is {got!r}, expected {sorted(want)}")
            time.sleep(0.05)

    def list_titles(self) -> list[str]:
        status, _, body = cli.get(self.port, "/widgetlist.xml")
        h.check(status == 200, f"list {status}")
        return [e["title"] for e in h.parse_list(body)]

    def stop(self) -> int:
        status = self.app.stop()
        h.check(self.token not in self.app.output(), "the token appeared in the program's output")
        return status


@contextlib.contextmanager
def running(args, tmp: str, name: str, *extra: str, folder: Optional[str] = None):
    """The program over `folder` (two packages by default) for the length of a scenario."""
    admin = Admin(args.exe, folder or folder_with_packages(tmp), tmp, name, *extra)
    try:
        yield admin
        h.check(admin.stop() == 0, "exit status")
    finally:
        admin.app.kill()


def check_security_headers(headers: dict, what: str) -> None:
    for name, value in SECURITY_HEADERS.items():
        h.check(headers.get(name) == value, f"{what}: header {name} is {headers.get(name)!r}")


def folder_with_packages(tmp: str) -> str:
    folder = os.path.join(tmp, "srv")
    g.write(os.path.join(folder, "widgets", "alpha.zip"), g.plain_package("Alpha", icon=(24, 24)))
    g.write(os.path.join(folder, "widgets", "sub", "hostile.zip"),
            g.plain_package(HOSTILE, description="<b>bold</b> & more", icon=None))
    return folder


def cookie_of(headers: dict) -> str:
    h.check("set-cookie" in headers, f"no cookie: {headers}")
    cookie = headers["set-cookie"]
    attrs = [a.strip() for a in cookie.split(";")]
    h.check("HttpOnly" in attrs and "SameSite=Strict" in attrs and "Path=/" in attrs,
            f"cookie attributes: {cookie}")
    name_value = attrs[0]
    h.check(len(name_value.split("=", 1)[1]) >= 32, f"session id too short: {cookie}")
    return name_value


def run_api(args, tmp: str) -> None:
    folder = folder_with_packages(tmp)
    admin = Admin(args.exe, folder, tmp, "api")
    try:
        mode = stat.S_IMODE(os.stat(admin.token_file).st_mode)
        h.check(mode == 0o600, f"token file mode {oct(mode)}")
        h.check(re.fullmatch(r"[0-9a-f]{32,}", admin.token) is not None,
                f"token is not >= 128 random bits as hex: {len(admin.token)} characters")
        admin.wait_idle(2)

        # Nobody signed in: the sign-in page, and no package data anywhere.
        status, hdrs, body = admin.request("GET", "/")
        h.check(status == 200 and b"<form" in body and b"Alpha" not in body,
                f"/ before sign-in: {status} {body[:200]!r}")
        check_security_headers(hdrs, "/")
        for headers in ({}, {"Authorization": "Bearer " + "0" * len(admin.token)},
                        {"Authorization": "Basic " + admin.token}):
            status, hdrs, body = admin.request("GET", "/api/widgets", headers)
            h.check(status == 401 and b"Alpha" not in body, f"{headers}: {status} {body!r}")
            check_security_headers(hdrs, "401")

        # A name this machine does not answer to (DNS rebinding), with the right token.
        for host in ("evil.example", "evil.example:8079", "127.0.0.1.evil.example"):
            status, _, body = admin.request("GET", "/api/widgets",
                                            {**admin.bearer(), "Host": host})
            h.check(status == 403 and b"Alpha" not in body, f"Host {host}: {status}")
        for host in ("localhost", f"localhost:{admin.admin_port}", "[::1]:1", "127.0.0.1"):
            status, _, _ = admin.request("GET", "/api/widgets", {**admin.bearer(), "Host": host})
            h.check(status == 200, f"Host {host}: {status}")

        # The document: rows in catalogue order, texts as data, never markup.
        doc = admin.widgets()
        h.check([p["path"] for p in doc["packages"]] == ["sub/hostile.zip", "alpha.zip"],
                f"packages {doc['packages']}")  # '<' sorts before 'A'
        hostile = doc["packages"][0]
        h.check(hostile["title"] == HOSTILE and hostile["problem"] is None
                and hostile["icon"] is False, f"hostile row {hostile}")
        status, hdrs, raw = admin.request("GET", "/api/widgets", admin.bearer())
        h.check(b"<" not in raw and b">" not in raw, "markup characters reach the API raw")
        h.check(hdrs.get("cache-control") == "no-store", f"API cache-control {hdrs}")
        h.check(doc["listUrl"].endswith(f":{admin.port}/widgetlist.xml"), doc["listUrl"])
        for name in ("icon/2", "icon?path=alpha.zip"):
            status, icon = admin.api("GET", name)
            h.check(status == 200 and icon.startswith(b"\x89PNG"), f"{name}: {status}")
        for name, want in (("icon/1", 404), ("icon/9", 404), ("icon/x", 400),
                           ("icon?path=nope.zip", 404)):
            status, _ = admin.api("GET", name)
            h.check(status == want, f"{name}: {status}")
        # The versioned address is kept by the browser for good; any other is not kept.
        version = doc["packages"][1]["iconVersion"]
        for query, want in ((f"&v={version}", "private, max-age=31536000, immutable"),
                            (f"&v={version}0", "no-store"), ("", "no-store")):
            status, hdrs, _ = admin.request("GET", "/api/icon?path=alpha.zip" + query,
                                            admin.bearer())
            h.check(status == 200 and hdrs.get("cache-control") == want,
                    f"icon{query}: {status} {hdrs.get('cache-control')}")
        # Compressed on the wire when asked for, the same document inside.
        status, hdrs, packed = admin.request("GET", "/api/widgets",
                                             {**admin.bearer(), "Accept-Encoding": "gzip"})
        if hdrs.get("content-encoding") == "gzip":
            import gzip
            h.check(json.loads(gzip.decompress(packed))["packages"] == doc["packages"],
                    "the compressed document differs")
        h.check(status == 200 and (hdrs.get("content-encoding") == "gzip") == (len(raw) >= 1024),
                f"compressed or not against its size {len(raw)}: {hdrs}")
        status, hdrs, _ = admin.request("GET", "/admin.js",
                                        {"Accept-Encoding": "gzip, deflate, br"})
        h.check(status == 200 and hdrs.get("content-encoding") == "gzip"
                and hdrs.get("vary") == "Accept-Encoding", f"admin.js: {hdrs}")

        # Scripts: all or nothing, keyed by path.
        status, out = admin.api("POST", "publish", {"paths": ["alpha.zip", "sub/nope.zip"]})
        h.check(status == 404 and out == {"error": "unknown path: sub/nope.zip"}, f"{status} {out}")
        h.check(admin.published() == set(), "a refused publish changed something")
        status, out = admin.api("GET", "publish")
        h.check(status == 405, f"GET publish: {status}")
        for bad in (b"", b"[]", b'{"paths": "a"}', b'{"paths": [1]}', b"{"):
            status, hdrs, _ = admin.request("POST", "/api/publish", admin.bearer(), bad)
            h.check(status == 400, f"publish {bad!r}: {status}")
        before = admin.widgets()["version"]
        status, out = admin.api("POST", "publish", {"paths": ["sub/hostile.zip"]})
        h.check(status == 200, f"publish: {status} {out}")
        took = admin.wait_selection({"sub/hostile.zip"})
        # A page that holds the version before gets the one row that changed.
        status, delta = admin.api("GET", f"widgets?since={before}")
        h.check(status == 200 and "packages" not in delta and
                [p["path"] for p in delta["changed"]] == ["sub/hostile.zip"] and
                delta["changed"][0]["published"] and delta["published"] == 1,
                f"the change sent: {delta}")
        h.check(admin.list_titles() == ["_img_src_x_onerror_alert_1__"],
                f"list {admin.list_titles()}")

        # A browser: the printed link signs in once and moves on; a token in an address is never
        # taken, as the browser's history would keep it.
        status, hdrs, body = admin.request("GET", "/?token=" + admin.token)
        h.check(status == 400 and "set-cookie" not in hdrs and b"history" in body,
                f"token link: {status} {body[:300]!r}")
        status, hdrs, _ = admin.request("GET", "/?code=" + "0" * 32)
        h.check(status == 401 and "set-cookie" not in hdrs, f"wrong code: {status}")
        status, hdrs, _ = admin.request("GET", "/?code=" + admin.code)
        h.check(status == 303 and hdrs.get("location") == "/", f"link: {status} {hdrs}")
        cookie = cookie_of(hdrs)
        h.check("Secure" not in hdrs["set-cookie"], f"Secure over plain http: {hdrs}")
        status, hdrs, body = admin.request("GET", "/?code=" + admin.code)
        h.check(status == 401 and "set-cookie" not in hdrs and b"used" in body,
                f"the link a second time: {status}")
        # A fresh link on demand, for a script's user.
        status, out = admin.api("POST", "signin-code")
        h.check(status == 200 and out["link"] == f"http://127.0.0.1:{admin.admin_port}/?code="
                + out["code"], f"signin-code: {status} {out}")
        status, hdrs, _ = admin.request("HEAD", "/?code=" + out["code"])
        h.check(status == 200 and "set-cookie" not in hdrs, f"a look at the link: {status}")
        status, hdrs, _ = admin.request("GET", "/?code=" + out["code"])
        h.check(status == 303 and "set-cookie" in hdrs, f"the fresh link: {status}")
        status, hdrs, body = admin.request("GET", "/", {"Cookie": cookie})
        h.check(status == 200 and b"admin.js" in body, f"page: {status} {body[:200]!r}")
        for name in ("/admin.js", "/admin.css"):
            status, hdrs, _ = admin.request("GET", name)
            h.check(status == 200, f"{name}: {status}")
            check_security_headers(hdrs, name)
        status, _, body = admin.request("GET", "/api/session", {"Cookie": cookie})
        csrf = json.loads(body)["csrf"]
        h.check(status == 200 and len(csrf) >= 32, f"session: {status} {body!r}")

        # Changes by cookie need the CSRF header; another site's page is refused.
        same = {"Cookie": cookie, "X-CSRF-Token": csrf}
        refused = [
            ({"Cookie": cookie}, "no CSRF header"),
            ({"Cookie": cookie, "X-CSRF-Token": csrf[::-1]}, "wrong CSRF header"),
            ({**same, "Origin": "http://evil.example"}, "cross-site Origin"),
            ({**same, "Origin": "http://127.0.0.1:9999"}, "another port"),
            ({**same, "Origin": f"https://127.0.0.1:{admin.admin_port}"}, "another scheme"),
            ({**same, "Origin": f"http://localhost:{admin.admin_port}"}, "another host"),
            ({**same, "Origin": "null"}, "opaque Origin"),
            ({**same, "Sec-Fetch-Site": "cross-site"}, "cross-site fetch"),
        ]
        for headers, what in refused:
            status, _, body = admin.request("POST", "/api/select-all", headers, b"")
            h.check(status == 403, f"{what}: {status} {body!r}")
        h.check(admin.published() == {"sub/hostile.zip"}, "a refused change went through")
        status, _, body = admin.request(
            "POST", "/api/select-all",
            {**same, "Origin": f"http://127.0.0.1:{admin.admin_port}"}, b"")
        h.check(status == 200, f"select-all from the page: {status} {body!r}")
        h.check(admin.published() == {"alpha.zip", "sub/hostile.zip"}, "select-all")
        status, _, _ = admin.request("GET", "/api/select-all", {"Cookie": cookie})
        h.check(status == 405, f"GET select-all: {status}")

        # The form: a wrong token answers the form again, a right one a session.
        status, _, body = admin.request("POST", "/signin", {
            "Content-Type": "application/x-www-form-urlencoded"}, b"token=nope")
        h.check(status == 401 and b"<form" in body, f"form, wrong: {status}")
        status, hdrs, _ = admin.request("POST", "/signin", {
            "Content-Type": "application/x-www-form-urlencoded"},
            ("token=" + admin.token).encode())
        h.check(status == 303, f"form: {status}")
        form_cookie = cookie_of(hdrs)

        # Long-poll: a wait for the next version ends with a Refresh's new package.
        version = admin.widgets()["version"]
        waited: dict = {}

        def wait_next() -> None:
            waited["doc"] = admin.api("GET", f"widgets?since={version}")[1]
        waiter = threading.Thread(target=wait_next)
        waiter.start()
        time.sleep(0.3)
        h.check(waiter.is_alive(), "a wait for a new version answered at once")
        g.write(os.path.join(folder, "widgets", "new.zip"), g.plain_package("Newest"))
        status, out = admin.api("POST", "refresh")
        h.check(status in (200, 409), f"refresh: {status} {out}")
        waiter.join(30)
        h.check(not waiter.is_alive() and waited["doc"]["version"] != version,
                f"the wait did not end with a new version: {waited}")
        doc = admin.wait_idle(3)
        h.check("new.zip" in [p["path"] for p in doc["packages"]], f"after refresh {doc}")
        status, out = admin.api("POST", "deselect-all")
        h.check(status == 200, f"deselect-all {status}")
        admin.wait_selection(set())

        # Sign-out ends that session only.
        status, _, _ = admin.request("POST", "/api/signout",
                                     {"Cookie": form_cookie, "X-CSRF-Token": "x"}, b"")
        h.check(status == 403, f"sign-out without CSRF: {status}")
        status, _, body = admin.request("GET", "/api/session", {"Cookie": form_cookie})
        form_csrf = json.loads(body)["csrf"]
        status, _, _ = admin.request("POST", "/api/signout",
                                     {"Cookie": form_cookie, "X-CSRF-Token": form_csrf}, b"")
        h.check(status == 200, f"sign-out: {status}")
        status, _, _ = admin.request("GET", "/api/widgets", {"Cookie": form_cookie})
        h.check(status == 401, f"after sign-out: {status}")
        status, _, _ = admin.request("GET", "/api/widgets", {"Cookie": cookie})
        h.check(status == 200, f"the other session: {status}")

        # The service port knows nothing of any of it.
        for path in ("/api/widgets", "/", "/signin", "/admin.js", "/?token=x", "/api/session"):
            h.PORT = admin.port
            got, _ = h.raw_exchange(f"GET {path} HTTP/1.1\r\nHost: x\r\nCookie: {cookie}\r\n"
                                    "\r\n".encode())
            h.check(got == h.NOT_FOUND, f"service port {path}: {got!r}")
        got, _ = h.raw_exchange(b"GET /widgetlist.xml HTTP/1.1\r\nHost: x\r\n\r\n")
        head = got.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
        h.check([line.split(b":")[0] for line in head[1:]] ==
                 [b"Connection", b"Content-Type", b"Content-Length"], f"list head {head}")
        token = admin.token
        h.check(admin.stop() == 0, "exit status")

        # A restart keeps the token and the sessions, in a private file that holds no session id.
        sessions = os.path.join(folder, "admin-sessions")
        h.check(stat.S_IMODE(os.stat(sessions).st_mode) == 0o600, "sessions file mode")
        with open(sessions) as f:
            kept = f.read()
        h.check(cookie.split("=", 1)[1] not in kept, "a session id is in the sessions file")
        admin = Admin(args.exe, folder, tmp, "api2")
        h.check(admin.token == token, "the token changed across a restart")
        status, _, _ = admin.request("GET", "/api/widgets", {"Cookie": cookie})
        h.check(status == 200, f"a session did not outlive the restart: {status}")
        status, _, _ = admin.request("GET", "/api/widgets", {"Cookie": form_cookie})
        h.check(status == 401, f"a signed-out session came back: {status}")
        h.check(admin.stop() == 0, "exit status")
        # A new token ends them all.
        os.remove(admin.token_file)
        admin = Admin(args.exe, folder, tmp, "api3")
        h.check(admin.token != token, "no new token")
        status, _, _ = admin.request("GET", "/api/widgets", {"Cookie": cookie})
        h.check(status == 401, f"a session outlived a new token: {status}")
        h.check(admin.stop() == 0, "exit status")
        # A token file others can read is made private, with the reason in the log.
        os.chmod(admin.token_file, 0o644)
        admin = Admin(args.exe, folder, tmp, "api4")
        h.check(stat.S_IMODE(os.stat(admin.token_file).st_mode) == 0o600, "token file not private")
        h.check("could be read by other users (mode 0644)" in admin.app.output(),
                f"no warning:\n{admin.app.output()}")
        h.check(admin.stop() == 0, "exit status")
        print(f"api: selected.txt followed a publish in {took:.2f} s")
    finally:
        admin.app.kill()


def run_lockout(args, tmp: str) -> None:
    form = {"Content-Type": "application/x-www-form-urlencoded"}
    with running(args, tmp, "lockout") as admin:
        status, hdrs, _ = admin.request("GET", "/?code=" + admin.code)
        session = {"Cookie": cookie_of(hdrs)}
        # Sign-in attempts another site's page makes the browser send are refused uncounted.
        for i in range(30):
            headers = {"Sec-Fetch-Site": ("cross-site", "same-site")[i % 2]}
            status, _, body = (admin.request("GET", f"/?code={i:032x}", headers) if i % 3
                               else admin.request("POST", "/signin", {**form, **headers},
                                                  b"token=wrong"))
            h.check(status == 403 and b"another site" in body, f"cross-site try {i}: {status}")
        tries = [("GET", "/?code=" + "1" * 32, {}, None),
                 ("GET", "/api/widgets", {"Authorization": "Bearer wrong"}, None),
                 ("POST", "/signin", form, b"token=wrong")]
        for i in range(10):
            method, path, headers, body = tries[i % 3]
            status, _, _ = admin.request(method, path, headers, body)
            h.check(status == 401, f"attempt {i + 1}: {status}")
        # Locked out: further tries, and only they. The right token and a session still pass.
        for headers in (admin.bearer(), session):
            status, _, _ = admin.request("GET", "/api/widgets", headers)
            h.check(status == 200, f"a signed-in caller while the address is locked: {status}")
        status, hdrs, body = admin.request("GET", "/api/widgets", {"Authorization": "Bearer x"})
        h.check(status == 429 and b"Alpha" not in body, f"locked out: {status} {body!r}")
        check_security_headers(hdrs, "429")
        # A browser is shown the sign-in page with the wait, not JSON.
        status, hdrs, body = admin.request("POST", "/signin", form,
                                           ("token=" + admin.token).encode())
        wait = re.search(rb"Try again in (\d+) seconds", body)
        h.check(status == 429 and hdrs.get("content-type", "").startswith("text/html") and
                b"<form" in body and wait is not None and 0 < int(wait.group(1)) <= 60,
                f"locked sign-in page: {status} {body[:400]!r}")
        status, _, _ = admin.request("GET", "/?code=" + admin.code)
        h.check(status == 429, f"a link while locked out: {status}")
        told = [line for line in admin.app.output().splitlines() if "failed sign-ins" in line]
        h.check(len(told) == 1 and "127.0.0.1" in told[0], f"lock-out lines {told}")
    print(f"lockout: {told[0]}")


def run_limits(args, tmp: str) -> None:
    with running(args, tmp, "limits") as admin:
        h.PORT = admin.admin_port
        auth = f"Authorization: Bearer {admin.token}\r\nHost: 127.0.0.1\r\n".encode()
        cases = [
            (b"POST /api/publish HTTP/1.1\r\n" + auth + b"Content-Length: 1100000\r\n\r\n"
             + b"x" * 1100000, b"HTTP/1.1 413 "),
            (b"GET /api/widgets HTTP/1.1\r\n" + auth + b"X-Big: " + b"a" * 9000 + b"\r\n\r\n",
             b"HTTP/1.1 431 "),
            (b"POST /api/publish HTTP/1.1\r\n" + auth + b"Transfer-Encoding: chunked\r\n\r\n"
             + (b"ffff\r\n" + b"y" * 65535 + b"\r\n") * 17 + b"0\r\n\r\n",
             b"HTTP/1.1 413 "),
            (b"GET /api/widgets?since=abc HTTP/1.1\r\n" + auth + b"\r\n", b"HTTP/1.1 400 "),
            (b"DELETE /api/widgets HTTP/1.1\r\n" + auth + b"\r\n", b"HTTP/1.1 405 "),
            (b"GET /../../etc/passwd HTTP/1.1\r\n" + auth + b"\r\n", b"HTTP/1.1 404 "),
        ]
        for data, want in cases:
            got, _ = h.raw_exchange(data)
            h.check(got.startswith(want), f"{data[:50]!r}: {got[:80]!r}")
            h.check(b"Content-Security-Policy: default-src 'self'" in got,
                    f"{data[:50]!r}: no security headers")
        rng = random.Random(5)
        for _ in range(200):
            junk = bytes(rng.getrandbits(8) for _ in range(rng.randrange(1, 600)))
            h.raw_exchange(junk, timeout=15)
        # Idle connections beyond the cap are answered 503 at once.
        idle = []
        try:
            for _ in range(40):
                s = socket.create_connection(("127.0.0.1", admin.admin_port), timeout=5)
                idle.append(s)
            time.sleep(0.5)
            refused = 0
            for s in idle:
                s.setblocking(False)
                try:
                    if s.recv(100).startswith(b"HTTP/1.1 503 "):
                        refused += 1
                except BlockingIOError:
                    pass
            h.check(refused >= 40 - 32, f"only {refused} of 40 idle connections refused")
        finally:
            for s in idle:
                s.close()
        status, _ = admin.api("GET", "widgets")
        h.check(status == 200, f"after the limits: {status}")
        held, answered, took = hold_slots(admin)
        left_waits(admin)
    print(f"limits: {refused} of 40 idle connections refused beyond the cap; of 48 hostile ones "
          f"from another address {answered} refused from the head, {held} slow sign-ins held, "
          f"the rest 503 at once; the admin was answered in {max(took):.3f} s at most meanwhile")


def hold_slots(admin: Admin) -> tuple[int, int, list[float]]:
    """48 connections from 127.0.0.2 that try to hold the admin's slots, slowly sending bodies;
    requests from 127.0.0.1 are answered all the while."""
    hostile = []
    heads = [  # refused from the head: a foreign Host, no credentials, a wrong token
        b"POST /api/publish HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 100000\r\n\r\nx",
        b"POST /api/publish HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\nx",
        b"POST /api/publish HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer x\r\n"
        b"Content-Length: 100000\r\n\r\nx",
    ]
    try:
        answered = 0
        for i in range(24):
            s = h.held_connection(admin.admin_port, heads[i % 3])
            hostile.append(s)
            # Answered without the body; a refused one lingers a moment, within the address's
            # share, so that the answer arrives whole, and beyond the share comes 503.
            got = s.recv(100)
            h.check(got.startswith((b"HTTP/1.1 403 ", b"HTTP/1.1 401 ", b"HTTP/1.1 503 ")),
                    f"head {i}: {got!r}")
            answered += got.startswith((b"HTTP/1.1 403 ", b"HTTP/1.1 401 "))
        # A sign-in form that never finishes: these are held, up to the address's share.
        slow = []
        for _ in range(24):
            s = h.held_connection(
                admin.admin_port,
                b"POST /signin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4000\r\n\r\nt")
            hostile.append(s)
            slow.append(s)
        refused = 0
        for s in slow:
            s.setblocking(False)
            try:
                if s.recv(100).startswith(b"HTTP/1.1 503 "):
                    refused += 1
            except BlockingIOError:
                pass
        took = []
        for _ in range(5):
            start = time.monotonic()
            status, _ = admin.api("GET", "widgets")
            took.append(time.monotonic() - start)
            h.check(status == 200, f"the admin while slots are held: {status}")
        status, _, _ = admin.request("GET", "/?code=0")
        h.check(status in (401, 429), f"a browser while slots are held: {status}")
        return 24 - refused, answered, took
    finally:
        for s in hostile:
            s.close()


def left_waits(admin: Admin) -> None:
    """Pages that went while their request waited for a change (a reload, a closed tab) give
    their address's slots back long before the wait would end."""
    version = admin.widgets()["version"]

    def head(query: str) -> bytes:
        return (f"GET /api/widgets?since={version}{query} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                f"Authorization: Bearer {admin.token}\r\n\r\n").encode()

    def from_address() -> socket.socket:
        s = socket.socket()
        s.bind(("127.0.0.3", 0))
        s.settimeout(30)
        s.connect(("127.0.0.1", admin.admin_port))
        return s

    waits = []
    try:
        for _ in range(16):  # the address's share
            waits.append(from_address())
            waits[-1].sendall(head(""))
        extra = from_address()
        extra.sendall(head(""))
        got = extra.recv(100)
        extra.close()
        h.check(got.startswith(b"HTTP/1.1 503 "), f"beyond the share of waits: {got!r}")
    finally:
        for s in waits:
            s.close()
    deadline = time.monotonic() + 60  # far below the wait's 180 s
    while True:
        s = from_address()
        s.sendall(head("&wait=0"))
        got = s.recv(100)
        s.close()
        if got.startswith(b"HTTP/1.1 200 "):
            return
        h.check(time.monotonic() < deadline, f"the slots of waits left are still held: {got!r}")
        time.sleep(0.2)


def run_concurrency(args, tmp: str) -> None:
    folder = os.path.join(tmp, "srv")
    paths = [f"p{i:02d}.zip" if i % 3 else f"sub/p{i:02d}.zip" for i in range(30)]
    for i, p in enumerate(paths):
        g.write(os.path.join(folder, "widgets", p), g.plain_package(f"Package {i:02d}", icon=None))
    with running(args, tmp, "concurrency", "--quiet", folder=folder) as admin:
        admin.wait_idle(len(paths))
        stop = threading.Event()
        failures: list[str] = []
        counts = {"lists": 0, "docs": 0, "changes": 0, "refreshes": 0}

        def changer(seed: int) -> None:
            rng = random.Random(seed)
            while not stop.is_set():
                pick = rng.sample(paths, rng.randrange(1, 6))
                kind = rng.choice(["publish", "unpublish"])
                status, out = admin.api("POST", kind, {"paths": pick})
                if status == 200:
                    with lock:
                        counts["changes"] += 1
                elif status != 404:  # a path not yet back during a rescan
                    failures.append(f"{kind}: {status} {out}")

        def refresher() -> None:
            while not stop.is_set():
                status, out = admin.api("POST", "refresh")
                if status == 200:
                    counts["refreshes"] += 1
                elif status != 409:
                    failures.append(f"refresh: {status} {out}")
                time.sleep(0.2)

        def list_client() -> None:
            while not stop.is_set():
                try:
                    status, _, body = cli.get(admin.port, "/widgetlist.xml")
                    h.check(status == 200, f"list {status}")
                    titles = [e["title"] for e in h.parse_list(body)]
                    h.check(len(titles) == len(set(titles)), f"a package listed twice {titles}")
                    counts["lists"] += 1
                except Exception as e:  # noqa: BLE001
                    failures.append(f"list client: {e}")

        def doc_client() -> None:
            while not stop.is_set():
                status, doc = admin.api("GET", "widgets")
                if status != 200:
                    failures.append(f"widgets {status}")
                    continue
                shown = [p["path"] for p in doc["packages"]]
                published = sum(p["published"] for p in doc["packages"])
                if (doc["total"] != len(shown) or doc["published"] != published
                        or len(set(shown)) != len(shown)
                        or (not doc["scanning"] and sorted(shown) != sorted(paths))):
                    failures.append(f"a document mixes versions: {doc}")
                counts["docs"] += 1

        lock = threading.Lock()
        threads = ([threading.Thread(target=changer, args=(i,)) for i in range(3)]
                   + [threading.Thread(target=refresher)]
                   + [threading.Thread(target=list_client) for _ in range(3)]
                   + [threading.Thread(target=doc_client) for _ in range(2)])
        for t in threads:
            t.start()
        time.sleep(8)
        stop.set()
        for t in threads:
            t.join(60)
        h.check(not failures, "failures:\n" + "\n".join(failures[:10]))
        h.check(counts["changes"] > 10 and counts["refreshes"] > 2 and counts["lists"] > 10,
                f"too little happened: {counts}")
        # The last change decides: set a known state, then every place must show it.
        admin.wait_idle(len(paths))
        final = set(random.Random(9).sample(paths, 7))
        status, _ = admin.api("POST", "deselect-all")
        h.check(status == 200, f"deselect-all {status}")
        status, _ = admin.api("POST", "publish", {"paths": sorted(final)})
        h.check(status == 200, f"publish {status}")
        h.check(admin.published() == final, f"API shows {admin.published()}")
        admin.wait_selection(final)
        h.check(len(admin.list_titles()) == len(final), "the list does not show the last change")
    with open(os.path.join(folder, "selected.txt"), "rb") as f:
            lines = set(f.read().split(b"\r\n")) - {b""}
    h.check(lines == {p.replace("/", "\\").encode() for p in final}, f"at close {lines}")
    print(f"concurrency: {counts}")


NGINX_CONF = """
daemon off;
master_process off;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {tmp}/body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
{block}
}}
"""


def readme_block() -> str:
    """The nginx server block as the README gives it, ports and files put in by the test."""
    with open(os.path.join(HERE, "..", "..", "README.md")) as f:
        text = f.read()
    m = re.search(r"```nginx\n(.*?)```", text, re.S)
    h.check(m is not None, "README.md has no nginx block")
    return m.group(1)


def run_nginx(args, tmp: str) -> None:
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.path.exists(nginx) or shutil.which("openssl") is None:
        raise h.Skip("nginx or openssl is not installed (scripts/install-deps.sh installs them)")
    with running(args, tmp, "nginx", "--admin-host", "admin.example.test",
                 "--admin-proxy", "127.0.0.1") as admin:
        cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=admin.example.test", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        tls_port = cli.free_port()
        block = (readme_block().replace("443", str(tls_port))
                 .replace("8079", str(admin.admin_port))
                 .replace("/etc/ssl/certs/admin.example.test.pem", cert)
                 .replace("/etc/ssl/private/admin.example.test.key", key))
        for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(tmp, sub), exist_ok=True)
        conf = os.path.join(tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(tmp=tmp, block=block))
        proxy = subprocess.Popen([nginx, "-c", conf, "-p", tmp], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, preexec_fn=h.die_with_parent)
        try:
            context = ssl.create_default_context(cafile=cert)
            origin = f"https://admin.example.test:{tls_port}"

            def via(method: str, path: str, headers: Optional[dict] = None,
                    body: Optional[bytes] = None) -> tuple[int, dict, bytes]:
                deadline = time.monotonic() + 20
                while True:
                    sock = None
                    try:
                        sock = socket.create_connection(("127.0.0.1", tls_port), timeout=30)
                        break
                    except ConnectionRefusedError:
                        if proxy.poll() is not None or time.monotonic() > deadline:
                            log = os.path.join(tmp, "nginx-error.log")
                            raise AssertionError("nginx did not start: " + (
                                open(log).read() if os.path.exists(log) else "no error log"))
                        time.sleep(0.05)
                sock.close()
                conn = http.client.HTTPSConnection("127.0.0.1", tls_port, timeout=30,
                                                   context=context)
                conn._context.check_hostname = False  # the name is the proxy's, the address ours
                return exchange(conn, method, path, {"Host": f"admin.example.test:{tls_port}",
                                                     **(headers or {})}, body)

            status, hdrs, _ = via("GET", "/?code=" + admin.code)
            h.check(status == 303 and hdrs.get("location") == "/", f"sign-in via nginx: {status}")
            cookie = cookie_of(hdrs)
            h.check("Secure" in [a.strip() for a in hdrs["set-cookie"].split(";")],
                    f"no Secure cookie over https: {hdrs['set-cookie']}")

            status, _, body = via("GET", "/api/session", {"Cookie": cookie})
            h.check(status == 200, f"session via nginx: {status} {body!r}")
            csrf = json.loads(body)["csrf"]
            status, _, body = via("POST", "/api/publish", {
                "Cookie": cookie, "X-CSRF-Token": csrf, "Origin": origin,
                "Content-Type": "application/json"}, b'{"paths": ["alpha.zip"]}')
            h.check(status == 200, f"a change from the proxied page: {status} {body!r}")
            for other in ("https://evil.example", f"http://admin.example.test:{tls_port}",
                          "https://admin.example.test"):
                status, _, _ = via("POST", "/api/deselect-all", {
                    "Cookie": cookie, "X-CSRF-Token": csrf, "Origin": other}, b"")
                h.check(status == 403, f"{other} through the proxy: {status}")
            status, _, body = via("GET", "/api/widgets", {"Authorization": f"Bearer {admin.token}"})
            h.check(status == 200 and json.loads(body)["published"] == 1, f"via nginx: {body!r}")
            admin.wait_selection({"alpha.zip"})
        finally:
            proxy.terminate()
            proxy.wait()
    print("nginx: signed in, changed and refused through the TLS proxy")


SCENARIOS = {"api": run_api, "lockout": run_lockout, "limits": run_limits,
             "concurrency": run_concurrency, "nginx": run_nginx}


def main() -> None:
    cli.SCENARIOS = SCENARIOS
    cli.main()


if __name__ == "__main__":
    main()
