#!/usr/bin/python3
"""One package uploaded, replaced and removed through the admin API with a large catalogue.

  upload_bench.py --exe BIN/tovimo-widgets --folder DIR --count N [--runs R]

DIR holds widgets/ with N packages. The program runs headless with its admin page; once its scan
is done, each run uploads a new package with ?publish=1 into DIR/widgets/bench-upload/, replaces
it, and removes it, and the figures (the median and the worst of the runs) are:
  put_ms        from the start of the PUT to its answer (the package in place and catalogued)
  listed_ms     from the start of the PUT until /api/widgets shows it and /widgetlist.xml
                names it (both read after the answer)
  replace_ms    a PUT with ?replace=1 of the same path, to its answer
  remove_ms     a DELETE to its answer (moved to DIR/removed, unticked, out of the catalogue)
Prints one "RESULT key=value ..." line. Not a test: nothing here passes or fails.
"""

from __future__ import annotations

import argparse
import http.client
import io
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import tempfile
import time
import zipfile


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def package(title: str) -> bytes:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("config.xml", f"<widget><widgetname>{title}</widgetname><ver>1.0</ver>"
                                 f"<description>bench</description></widget>")
        z.writestr("payload.bin", os.urandom(64 << 10))
    return buf.getvalue()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--folder", required=True)
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()

    # What an earlier run that was cut short left behind would count as a package.
    shutil.rmtree(os.path.join(args.folder, "widgets", "bench-upload"), ignore_errors=True)
    port, admin = free_port(), free_port()
    log = tempfile.NamedTemporaryFile(prefix="upload-bench-", suffix=".log", delete=False)
    app = subprocess.Popen([args.exe, "--headless", "--quiet", "--port", str(port), "--folder",
                            args.folder, "--admin", f"127.0.0.1:{admin}"],
                           stdout=log, stderr=log, stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        token_file = os.path.join(args.folder, "admin-token")
        while not os.path.exists(token_file):
            if app.poll() is not None or time.monotonic() > deadline:
                raise SystemExit(f"the program did not start: {open(log.name).read()}")
            time.sleep(0.05)
        with open(token_file) as f:
            token = f.read().strip()
        auth = {"Authorization": f"Bearer {token}", "Host": f"127.0.0.1:{admin}"}

        def call(method: str, path: str, body: bytes | None = None, on=admin):
            conn = http.client.HTTPConnection("127.0.0.1", on, timeout=120)
            try:
                conn.request(method, path, body=body, headers=auth if on == admin else {})
                resp = conn.getresponse()
                return resp.status, resp.read()
            finally:
                conn.close()

        deadline = time.monotonic() + 600
        while True:
            try:
                status, body = call("GET", "/api/widgets")
                doc = json.loads(body) if status == 200 else {}
                if not doc.get("scanning", True) and doc.get("total") == args.count:
                    break
            except (OSError, ValueError):
                pass
            if app.poll() is not None or time.monotonic() > deadline:
                raise SystemExit(f"the scan did not end: {open(log.name).read()[-2000:]}")
            time.sleep(0.2)

        put, listed, replace, remove = [], [], [], []
        for i in range(args.runs):
            path = f"bench-upload/run{i}.zip"
            title = f"Bench upload {i}"
            data = package(title)
            start = time.perf_counter()
            status, body = call("PUT", f"/api/packages/{path}?publish=1", data)
            assert status == 201, (status, body)
            put.append(time.perf_counter() - start)
            while True:
                _, body = call("GET", "/api/widgets")
                in_catalogue = any(p["path"] == path for p in json.loads(body)["packages"])
                _, doc = call("GET", "/widgetlist.xml", on=port)
                # The list gives titles with every character but letters, digits and "_" as "_".
                listed_title = re.sub(r"[^A-Za-z0-9_]", "_", title)
                if in_catalogue and f"<title>{listed_title}</title>".encode() in doc:
                    break
                assert time.perf_counter() - start < 60, "never listed"
            listed.append(time.perf_counter() - start)
            start = time.perf_counter()
            status, body = call("PUT", f"/api/packages/{path}?replace=1", package(title + "b"))
            assert status == 200, (status, body)
            replace.append(time.perf_counter() - start)
            start = time.perf_counter()
            status, body = call("DELETE", f"/api/packages/{path}")
            assert status == 200, (status, body)
            remove.append(time.perf_counter() - start)

        def ms(values, how):
            return f"{how(values) * 1000:.1f}"
        print("RESULT " + " ".join([
            f"count={args.count}", f"runs={args.runs}",
            f"put_ms={ms(put, statistics.median)}", f"put_max_ms={ms(put, max)}",
            f"listed_ms={ms(listed, statistics.median)}", f"listed_max_ms={ms(listed, max)}",
            f"replace_ms={ms(replace, statistics.median)}",
            f"remove_ms={ms(remove, statistics.median)}", f"remove_max_ms={ms(remove, max)}"]))
    finally:
        app.terminate()
        app.wait(timeout=60)
        os.unlink(log.name)


if __name__ == "__main__":
    main()
