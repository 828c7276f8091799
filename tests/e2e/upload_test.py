#!/usr/bin/env python3
"""Packages that arrive and leave through the admin API, with the real executable.

Usage:
  upload_test.py --exe build/<preset>/bin/tovimo-widgets --scenario NAME
Scenarios:
  api        new, replaced (with and without the validator), refused content, bad paths, the
             size limit, guards of a browser session; removal and restore; the catalogue, the
             published list and selected.txt after each
  race       two uploads to one path at once: one wins, the other gets 409
  disk_full  an upload larger than a small tmpfs (inside `unshare -rm`): 507, nothing left
"""

from __future__ import annotations

import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import time
from typing import Optional

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, HERE)

import admin_test as at  # noqa: E402
import cli_test as cli  # noqa: E402
import harness as h  # noqa: E402
import widgetgen as g  # noqa: E402


def put(admin: at.Admin, path: str, body: bytes, query: str = "",
        headers: Optional[dict] = None) -> tuple[int, dict]:
    status, hdrs, out = admin.request("PUT", "/api/packages/" + path + query,
                                      {**admin.bearer(), **(headers or {})}, body)
    at.check_security_headers(hdrs, "PUT " + path)
    return status, json.loads(out) if out else {}


def delete(admin: at.Admin, path: str, headers: Optional[dict] = None) -> tuple[int, dict]:
    status, hdrs, out = admin.request("DELETE", "/api/packages/" + path,
                                      {**admin.bearer(), **(headers or {})})
    at.check_security_headers(hdrs, "DELETE " + path)
    return status, json.loads(out) if out else {}


def rows(admin: at.Admin) -> list[tuple[str, str]]:
    """The catalogue as the API shows it: (path, title) in row order."""
    return [(p["path"], p["title"]) for p in admin.widgets()["packages"]]


def row(admin: at.Admin, path: str) -> dict:
    found = [p for p in admin.widgets()["packages"] if p["path"] == path]
    h.check(len(found) == 1, f"{path} in the catalogue {len(found)} times")
    return found[0]


def leftovers(folder: str) -> list[str]:
    """Staged files anywhere below the widgets folder."""
    out = []
    for base, _, files in os.walk(os.path.join(folder, "widgets")):
        out += [os.path.join(base, f) for f in files if f.startswith(".upload-")]
    return out


def check_order(admin: at.Admin) -> None:
    titles = [t for _, t in rows(admin)]
    h.check(titles == sorted(titles, key=lambda t: t.upper().encode()),
            f"rows not in title order: {titles}")


def send_head(admin: at.Admin, path: str, length: int, extra: str = "") -> socket.socket:
    """A PUT whose head is sent and whose body is not (yet)."""
    sock = socket.create_connection(("127.0.0.1", admin.admin_port), timeout=30)
    sock.sendall((f"PUT /api/packages/{path} HTTP/1.1\r\nHost: 127.0.0.1:{admin.admin_port}\r\n"
                  f"Authorization: Bearer {admin.token}\r\nContent-Length: {length}\r\n{extra}"
                  "\r\n").encode())
    return sock


def answer_of(sock: socket.socket) -> tuple[int, bytes]:
    """Status and body of the answer, read by its length: the server may keep the connection
    open a while to drain a body that was never sent."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        h.check(bool(chunk), f"no answer: {data[:200]!r}")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        h.check(bool(chunk), "the answer ended early")
        body += chunk
    sock.close()
    h.check(head.startswith(b"HTTP/1.1 "), f"no status line: {head[:200]!r}")
    return int(head[9:12]), body


def run_api(args, tmp: str) -> None:
    with at.running(args, tmp, "api", "--max-upload", "64K") as admin:
        admin.wait_idle(2)
        folder = admin.folder
        widgets = os.path.join(folder, "widgets")

        # A new package, straight into the catalogue in title order and published on request.
        chess = g.plain_package("Chess", version="1.0", icon=(16, 16))
        status, entry = put(admin, "games/chess.zip", chess, "?publish=1")
        h.check(status == 201, f"new package: {status} {entry}")
        h.check(entry["title"] == "Chess" and entry["version"] == "1.0" and entry["published"]
                and entry["problem"] is None and entry["validator"], f"entry {entry}")
        with open(os.path.join(widgets, "games", "chess.zip"), "rb") as f:
            h.check(f.read() == chess, "the stored package differs from the upload")
        h.check(sorted(p for p, _ in rows(admin)) == ["alpha.zip", "games/chess.zip",
                                                      "sub/hostile.zip"],
                f"catalogue after the upload: {rows(admin)}")
        check_order(admin)
        h.check(admin.list_titles() == ["Chess"], f"published list {admin.list_titles()}")
        admin.wait_selection({"games/chess.zip"})
        h.check(not admin.widgets()["scanning"], "an upload started a scan")

        # Replacing needs the client to say so; the tick stays with the package.
        newer = g.plain_package("Chess", version="2.0", icon=None)
        status, body = put(admin, "games/chess.zip", newer)
        h.check(status == 409 and "If-Match" in body["error"], f"replace unasked: {status} {body}")
        status, body = put(admin, "games/chess.zip", newer, headers={"If-Match": '"stale"'})
        h.check(status == 412, f"replace with a stale validator: {status} {body}")
        validator = row(admin, "games/chess.zip")["validator"]
        h.check(validator == entry["validator"], f"validators differ: {validator} {entry}")
        status, entry = put(admin, "games/chess.zip", newer, headers={"If-Match": validator})
        h.check(status == 200 and entry["version"] == "2.0" and entry["published"] and
                entry["validator"] != validator, f"replace with the validator: {status} {entry}")
        status, entry = put(admin, "x.zip", newer, "?replace=1")
        h.check(status == 201, f"replace=1 of a new path: {status} {entry}")
        status, entry = put(admin, "x.zip", g.plain_package("Xylophone"), "?replace=1")
        h.check(status == 200 and entry["title"] == "Xylophone" and not entry["published"],
                f"replace=1: {status} {entry}")
        h.check(row(admin, "games/chess.zip")["version"] == "2.0", "replacement not listed")
        h.check(admin.list_titles() == ["Chess"], f"published list {admin.list_titles()}")
        admin.wait_selection({"games/chess.zip"})
        check_order(admin)

        # Content that is no package is refused with the reader's reason, and leaves nothing.
        good = g.plain_package("Truncated")
        before = rows(admin)
        for name, data, reason in [
            ("not-a-zip.zip", b"plain text, not an archive", "ZIP"),
            ("no-config.zip", g._zip_bytes([("readme.txt", b"hello")]), "config.xml"),
            ("truncated.zip", good[: len(good) // 2], ""),
            ("empty.zip", b"", ""),
        ]:
            status, body = put(admin, name, data)
            h.check(status == 422 and reason in body.get("error", ""),
                    f"{name}: {status} {body}")
            h.check(not os.path.exists(os.path.join(widgets, name)), f"{name} was kept")
        h.check(rows(admin) == before, f"refused uploads changed the catalogue: {rows(admin)}")
        h.check(leftovers(folder) == [], f"staged files left: {leftovers(folder)}")
        # An encrypted package (config.xml.spm) is a package.
        status, entry = put(admin, "secret.zip", g.encrypted_package())
        h.check(status == 201 and entry["title"] == "secret", f"encrypted: {status} {entry}")

        # Paths that cannot name a package.
        os.makedirs(os.path.join(folder, "outside"), exist_ok=True)
        os.symlink(os.path.join(folder, "outside"), os.path.join(widgets, "link"))
        with open(os.path.join(widgets, "file"), "w") as f:
            f.write("a file, not a folder")
        for path in ["a.txt", "noext", ".zip", "a/../b.zip", "../b.zip", "a//b.zip", "./a.zip",
                     "a%5Cb.zip", "a%01b.zip", "a%0Ab.zip", "link/c.zip", "file/c.zip",
                     "%2Fabs.zip", "x" * 300 + ".zip"]:
            status, body = put(admin, path, chess)
            h.check(status == 400 and body.get("error"), f"path {path[:40]}: {status} {body}")
        h.check(os.listdir(os.path.join(folder, "outside")) == [], "wrote through a link")
        status, entry = put(admin, "Upper.ZIP", g.plain_package("Upper"))
        h.check(status == 201, f".ZIP in capitals: {status} {entry}")

        # The size limit: said from the announced length before the body is sent, and counted
        # when no length is announced.
        sock = send_head(admin, "big.zip", 65 * 1024)
        status, body = answer_of(sock)
        h.check(status == 413 and b"upload limit" in body, f"announced too large: {status} {body}")
        big = os.urandom(70 * 1024)
        conn = http.client.HTTPConnection("127.0.0.1", admin.admin_port, timeout=30)
        conn.putrequest("PUT", "/api/packages/big.zip", skip_host=True)
        conn.putheader("Host", f"127.0.0.1:{admin.admin_port}")
        conn.putheader("Authorization", f"Bearer {admin.token}")
        conn.putheader("Transfer-Encoding", "chunked")
        conn.endheaders()
        try:
            for i in range(0, len(big), 8192):
                piece = big[i:i + 8192]
                conn.send(f"{len(piece):x}\r\n".encode() + piece + b"\r\n")
            conn.send(b"0\r\n\r\n")
        except OSError:
            pass  # the answer came first
        resp = conn.getresponse()
        h.check(resp.status == 413, f"chunked too large: {resp.status} {resp.read()!r}")
        conn.close()
        h.check(not os.path.exists(os.path.join(widgets, "big.zip")) and leftovers(folder) == [],
                "an upload over the limit left a file")

        # A browser session: the CSRF header and the page's own origin, checked from the head.
        status, hdrs, _ = admin.request("GET", "/?code=" + admin.code)
        cookie = at.cookie_of(hdrs)
        status, _, out = admin.request("GET", "/api/session", {"Cookie": cookie})
        csrf = json.loads(out)["csrf"]
        origin = f"http://127.0.0.1:{admin.admin_port}"
        for headers, want in [({"Cookie": cookie, "Origin": origin}, 403),
                              ({"Cookie": cookie, "X-CSRF-Token": csrf,
                                "Origin": "http://evil.example"}, 403),
                              ({}, 401),
                              ({"Cookie": cookie, "X-CSRF-Token": csrf, "Origin": origin}, 201)]:
            status, hdrs, out = admin.request("PUT", "/api/packages/page.zip", headers,
                                              g.plain_package("Page"))
            h.check(status == want, f"session upload {headers.keys()}: {status} {out!r}")

        # Removal: moved beside the widgets folder, unticked, listed no more; then restored.
        status, body = delete(admin, "games/chess.zip")
        h.check(status == 200, f"remove: {status} {body}")
        moved = body["movedTo"]
        h.check(moved.startswith(os.path.join(folder, "removed") + "/") and
                moved.endswith("/games/chess.zip") and os.path.isfile(moved),
                f"moved to {moved}")
        with open(moved, "rb") as f:
            h.check(f.read() == newer, "the removed file differs")
        h.check(not os.path.exists(os.path.join(widgets, "games", "chess.zip")), "still there")
        h.check("games/chess.zip" not in dict(rows(admin)), "still in the catalogue")
        h.check(admin.list_titles() == [], f"still published: {admin.list_titles()}")
        admin.wait_selection(set())
        status, body = delete(admin, "games/chess.zip")
        h.check(status == 404, f"remove again: {status} {body}")
        status, body = delete(admin, "../alpha.zip")
        h.check(status == 400, f"remove a bad path: {status} {body}")
        # Restore as the README says: move it back, then Refresh.
        os.rename(moved, os.path.join(widgets, "games", "chess.zip"))
        status, _ = admin.api("POST", "refresh")
        h.check(status == 200, f"refresh {status}")
        admin.wait_idle()
        h.check(row(admin, "games/chess.zip")["version"] == "2.0", "restored package not listed")
        check_order(admin)
    print("api: new, replaced, refused, bad paths, limits, session guards, removed, restored")


def run_race(args, tmp: str) -> None:
    with at.running(args, tmp, "race") as admin:
        admin.wait_idle(2)
        data = g.plain_package("Racer")
        first = send_head(admin, "racer.zip", len(data))
        first.sendall(data[:10])
        # The first upload holds the path from its head on (its staged file shows it has been
        # admitted): the second is turned away.
        deadline = time.monotonic() + 30
        while not leftovers(admin.folder):
            h.check(time.monotonic() < deadline, "the first upload was never admitted")
            time.sleep(0.02)
        status, body = put(admin, "racer.zip", g.plain_package("Other"), "?replace=1")
        h.check(status == 409 and "under way" in body["error"], f"the second: {status} {body}")
        first.sendall(data[10:])
        status, out = answer_of(first)
        h.check(status == 201, f"the first upload: {status} {out!r}")
        h.check(row(admin, "racer.zip")["title"] == "Racer", "the winner is not listed")
        # Both at once, many times: exactly one of each pair wins.
        for i in range(10):
            a = send_head(admin, f"pair{i}.zip", len(data))
            b = send_head(admin, f"pair{i}.zip", len(data))
            a.sendall(data)
            b.sendall(data)
            results = sorted([answer_of(a)[0], answer_of(b)[0]])
            h.check(results == [201, 409], f"pair {i}: {results}")
        h.check(leftovers(admin.folder) == [], f"staged files left: {leftovers(admin.folder)}")
    print("race: one upload per path wins, the other gets 409")


def run_disk_full(args, tmp: str) -> None:
    if os.environ.get("TOVIMO_INSIDE_MOUNT_NS") != "1":
        probe = subprocess.run(["unshare", "-rm", "true"], capture_output=True)
        if probe.returncode != 0:
            raise h.Skip(f"no private mount namespace here ({probe.stderr.decode().strip()})")
        code = subprocess.run(["unshare", "-rm", sys.executable, *sys.argv],
                              env={**os.environ, "TOVIMO_INSIDE_MOUNT_NS": "1"}).returncode
        if code == h.SKIP_CODE:
            raise h.Skip("skipped inside the namespace")
        h.check(code == 0, f"inside the namespace: status {code}")
        return
    folder = at.folder_with_packages(tmp)
    small = os.path.join(tmp, "small")
    shutil.copytree(folder, small)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", folder], check=True)
    for base, dirs, files in os.walk(small):
        rel = os.path.relpath(base, small)
        os.makedirs(os.path.join(folder, rel), exist_ok=True)
        for f in files:
            shutil.copy(os.path.join(base, f), os.path.join(folder, rel, f))
    with at.running(args, tmp, "disk_full", folder=folder) as admin:
        admin.wait_idle(2)
        before = rows(admin)
        big = g._zip_bytes([("config.xml", g.config_xml("Big")),
                            ("noise.bin", os.urandom(2 << 20))], method=0)
        status, body = put(admin, "big.zip", big)
        h.check(status == 507 and "space" in body.get("error", ""), f"disk full: {status} {body}")
        h.check(not os.path.exists(os.path.join(folder, "widgets", "big.zip")) and
                leftovers(folder) == [], "a full disk left a file")
        h.check(rows(admin) == before, "the catalogue changed")
        status, entry = put(admin, "small.zip", g.plain_package("Small"))
        h.check(status == 201, f"after the full disk: {status} {entry}")
    print("disk_full: 507 and nothing left")


SCENARIOS = {"api": run_api, "race": run_race, "disk_full": run_disk_full}


def main() -> None:
    cli.SCENARIOS = SCENARIOS
    cli.main()


if __name__ == "__main__":
    main()
