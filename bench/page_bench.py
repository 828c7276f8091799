#!/usr/bin/python3
"""The admin page with a large catalogue, in Debian's headless chromium (python3-selenium).

  page_bench.py --exe BIN/tovimo-widgets --folder DIR --count N [--idle SECONDS]

DIR holds widgets/ with N packages. The program runs headless with its admin page; once its scan
is done the browser signs in and loads the page afresh, and the figures are:
  first_rows_ms   from the start of the page's navigation to the paint after the first rows
  all_rows_ms     the same to the paint after the whole list is in and searchable
  longest_load_task_ms, longest_use_task_ms
                  the longest main-thread task (PerformanceObserver "longtask", which reports
                  tasks over 50 ms; 0 when none was) during the load, and during a scroll to
                  the end, a search typed and cleared, a sort and a tick
  load_kb         bytes the page's own requests brought (document, script, styles, list, icons)
  icons           icon requests through that scroll to the end (only rows drawn ask)
  icons_refetched icon requests that went to the program on a second load and scroll (the
                  browser keeps them)
  change_bytes    bytes on the wire both ways for one tick made by a script, until the page shows
                  it (through a counting relay)
  idle_bytes_min  bytes on the wire both ways per minute of an idle page (with --idle), and
                  idle_sent_bytes_min those the program sends
Prints one "RESULT key=value ..." line. Not a test: nothing here passes or fails.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.dont_write_bytecode = True  # the relay comes from the source tree: leave it clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "tools"))
from relay import Relay, free_port  # noqa: E402

OBSERVER = """
window.__tasks = [];
new PerformanceObserver((list) => {
  for (const e of list.getEntries()) {
    window.__tasks.push([e.startTime, e.duration]);
  }
}).observe({type: 'longtask', buffered: true});
"""


# The list scrolled to its end in 30 steps, a frame drawn after each (asynchronous scripts).
SCROLL = """
const done = arguments[arguments.length - 1];
const frame = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
const scrollToEnd = async () => {
  const end = document.body.scrollHeight;
  for (let i = 1; i <= 30; i++) {
    window.scrollTo(0, end * i / 30);
    await frame();
  }
};
"""


def wait_for(what: str, probe, bound: float = 120.0):
    deadline = time.monotonic() + bound
    while True:
        try:
            got = probe()
            if got:
                return got
        except Exception:  # noqa: BLE001 - between two documents, or not listening yet
            pass
        if time.monotonic() > deadline:
            raise SystemExit(f"page_bench: {what}: not within {bound} s")
        time.sleep(0.05)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--folder", required=True)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--idle", type=float, default=0.0)  # best a multiple of 180 s, plus a little
    args = ap.parse_args()

    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.keys import Keys

    tmp = tempfile.mkdtemp(prefix="page-bench-")
    port, admin = free_port(), free_port()
    log = open(os.path.join(tmp, "program.log"), "wb")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    app = subprocess.Popen([args.exe, "--headless", "--quiet", "--port", str(port), "--folder",
                            args.folder, "--admin", f"127.0.0.1:{admin}"], stdout=log,
                           stderr=log, stdin=subprocess.DEVNULL, env=env)
    driver = None
    try:
        token_file = os.path.join(args.folder, "admin-token")
        token = wait_for("the token", lambda: os.path.exists(token_file) and
                         open(token_file).read().strip())

        def widgets(query: str = "") -> dict:
            request = urllib.request.Request(f"http://127.0.0.1:{admin}/api/widgets{query}",
                                             headers={"Authorization": f"Bearer {token}"})
            with urllib.request.urlopen(request, timeout=120) as answer:
                return json.loads(answer.read())

        def publish(path: str) -> None:
            request = urllib.request.Request(
                f"http://127.0.0.1:{admin}/api/publish", method="POST",
                data=json.dumps({"paths": [path]}).encode(),
                headers={"Authorization": f"Bearer {token}"})
            urllib.request.urlopen(request, timeout=60).read()

        doc = wait_for("the scan", lambda: (lambda d: d if not d["scanning"] and
                                            d["total"] == args.count else None)(widgets()), 600)

        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--disable-extensions", "--window-size=1280,900",
                    f"--user-data-dir={os.path.join(tmp, 'chromium')}"):
            options.add_argument(arg)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": OBSERVER})

        relay = Relay(admin)
        base = f"http://127.0.0.1:{relay.port}"
        driver.get(base + "/")
        driver.find_element("id", "token").send_keys(token + Keys.ENTER)
        wait_for("signed in", lambda: driver.find_elements("id", "rows"))
        wait_for("all rows", lambda: driver.execute_script(
            "return performance.getEntriesByName('tovimo:all-rows').length"))

        # A fresh load, the browser's cache warm as an admin's would be.
        driver.get(base + "/")
        marks = wait_for("all rows", lambda: driver.execute_script("""
            const m = (n) => (performance.getEntriesByName(n)[0] || {}).startTime;
            return m('tovimo:all-rows') !== undefined ? [m('tovimo:first-rows'),
                                                       m('tovimo:all-rows')] : null;"""))
        time.sleep(1.0)  # the icons in view, after the list
        load_tasks = driver.execute_script("return window.__tasks;")
        load = driver.execute_script("""
            const entries = performance.getEntriesByType('resource');
            const nav = performance.getEntriesByType('navigation')[0];
            return [entries.reduce((n, e) => n + e.transferSize, nav.transferSize),
                    entries.filter(e => e.name.includes('/api/icon')).length];""")

        # Use it: scroll to the end in steps, search, sort, tick; the longest task throughout.
        driver.execute_async_script(SCROLL + """
            (async () => {
              await scrollToEnd();
              window.scrollTo(0, 0);
              await frame();
              const search = document.getElementById('search');
              for (const text of ['w', 'we', 'wea', 'weat', 'weather', '']) {
                search.value = text;
                search.dispatchEvent(new Event('input'));
                await frame();
              }
              document.querySelector('th[data-sort="path"] button').click();
              await frame();
              document.querySelector('th[data-sort="title"] button').click();
              await frame();
              document.querySelector('#rows tr.pkg input').click();
              await frame();
              done();
            })();""")
        time.sleep(1.0)
        tasks = driver.execute_script("return window.__tasks;")
        print(f"long tasks (start ms, duration ms): {tasks}", file=sys.stderr)
        longest_load = max([d for _, d in load_tasks], default=0.0)
        longest_use = max([d for _, d in tasks[len(load_tasks):]], default=0.0)
        icons_used = driver.execute_script(
            "return performance.getEntriesByType('resource').filter("
            "e => e.name.includes('/api/icon')).length;")
        # Again, from the browser's cache: icons already seen cost no request.
        driver.get(base + "/")
        wait_for("all rows", lambda: driver.execute_script(
            "return performance.getEntriesByName('tovimo:all-rows').length"))
        refetched = driver.execute_async_script(SCROLL + """
            (async () => {
              await scrollToEnd();
              await new Promise(r => setTimeout(r, 1000));
              done(performance.getEntriesByType('resource').filter(
                e => e.name.includes('/api/icon') && e.transferSize > 0).length);
            })();""")

        # One change made elsewhere, until the page shows it: the bytes it cost.
        time.sleep(2.0)
        unpublished = [p["path"] for p in widgets()["packages"] if not p["published"]]
        before = int(driver.execute_script(
            "return Number(document.getElementById('published').textContent.replace(/\\D/g, ''));"))
        relay.reset()
        publish(unpublished[len(unpublished) // 2])
        wait_for("the change shown", lambda: int(driver.execute_script(
            "return Number(document.getElementById('published').textContent"
            ".replace(/\\D/g, ''));")) == before + 1)
        time.sleep(0.5)
        change_bytes = sum(relay.counts())

        figures = {"count": args.count, "first_rows_ms": f"{marks[0]:.1f}",
                   "all_rows_ms": f"{marks[1]:.1f}", "longest_load_task_ms": f"{longest_load:.1f}",
                   "longest_use_task_ms": f"{longest_use:.1f}",
                   "load_kb": f"{load[0] / 1024:.1f}", "icons": icons_used,
                   "icons_refetched": refetched,
                   "change_bytes": change_bytes, "list_json_kb": f"{len(json.dumps(doc)) / 1024:.0f}"}
        if args.idle > 0:
            # The page has just sent its next wait: from here a window of whole long-poll
            # periods (180 s each) holds whole request and answer pairs.
            relay.reset()
            time.sleep(args.idle)
            up, down = relay.counts()
            figures["idle_bytes_min"] = f"{(up + down) * 60 / args.idle:.0f}"
            figures["idle_sent_bytes_min"] = f"{down * 60 / args.idle:.0f}"
            figures["idle_seconds"] = f"{args.idle:.0f}"
        print("RESULT " + " ".join(f"{k}={v}" for k, v in figures.items()))
        return 0
    finally:
        if driver is not None:
            driver.quit()
        app.terminate()
        app.wait(30)


if __name__ == "__main__":
    sys.exit(main())
