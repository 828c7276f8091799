#!/usr/bin/python3
"""The admin page in a real browser: Debian's chromium, driven by python3-selenium, headless.

The program runs headless on an ephemeral service port with --admin 127.0.0.1:<free port>. The
browser signs in with the token from the folder, ticks a row by clicking, checks the service's
list, uses Select All and Refresh, and looks at a package whose title is markup. Screenshots go
to the build folder. Usage:
  browser_test.py --exe build/<preset>/bin/tovimo-widgets --scenario admin_page --build-dir DIR
Runs under /usr/bin/python3 on purpose: Debian's python3-selenium belongs to it, and another
python3 may come first on PATH. Skipped (status 77) only where chromium cannot start.
"""

from __future__ import annotations

import os
import re
import socket
import sys
import time

sys.dont_write_bytecode = True  # modules are imported from the source tree: leave it clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, HERE)

import cli_test as cli  # noqa: E402
import harness as h  # noqa: E402
import widgetgen as g  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
HOSTILE_TITLE = "<img src=x onerror=\"window.pwned=1;document.title='pwned'\">"
HOSTILE_DESCRIPTION = "<script>window.pwned=2</script><b>bold?</b>"
WAIT = 20.0


def browser(user_data: str):
    """A headless chromium under chromedriver; Skip when it cannot start."""
    try:
        from selenium import webdriver
        from selenium.common.exceptions import WebDriverException
        from selenium.webdriver.chrome.service import Service
    except ImportError as e:
        raise AssertionError(f"python3-selenium is missing ({e}): run scripts/install-deps.sh")
    for path in (CHROMIUM, CHROMEDRIVER):
        h.check(os.access(path, os.X_OK), f"{path} is missing: run scripts/install-deps.sh")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-extensions",
                "--window-size=1280,900", f"--user-data-dir={user_data}"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    try:
        return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    except WebDriverException as e:
        raise h.Skip(f"chromium cannot start: {str(e.msg or e).strip()[:400]}")


def wait_for(what: str, probe, bound: float = WAIT):
    """probe()'s first true value within `bound` seconds."""
    deadline = time.monotonic() + bound
    last = None
    while True:
        try:
            got = probe()
            if got:
                return got
        except Exception as e:  # the page may be between two documents
            last = e
        h.check(time.monotonic() < deadline, f"{what}: not within {bound} s ({last!r})")
        time.sleep(0.05)


def wait_port(port: int, app: cli.Headless) -> None:
    def listening() -> bool:
        h.check(app.proc.poll() is None, f"ended with status {app.proc.returncode}:\n"
                f"{app.output()[-3000:]}")
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", port)) == 0
    wait_for(f"port {port} listening", listening, 30.0)


def listed_ids(port: int) -> list[str]:
    status, _, body = cli.get(port, "/widgetlist.xml")
    h.check(status == 200, f"list answer {status}")
    return sorted(e["id"] for e in h.parse_list(body))


class Page:
    """The admin page as the browser shows it."""

    def __init__(self, driver, base: str, shots: str):
        from selenium.webdriver.common.by import By
        self.d = driver
        self.base = base
        self.shots = shots
        self.by = By

    def shot(self, name: str) -> None:
        self.d.save_screenshot(os.path.join(self.shots, name + ".png"))

    def find(self, css: str):
        return self.d.find_element(self.by.CSS_SELECTOR, css)

    def all(self, css: str):
        return self.d.find_elements(self.by.CSS_SELECTOR, css)

    def row(self, path: str):
        return self.find(f'#rows tr[data-path="{path}"]')

    def rows(self) -> dict[str, dict]:
        """Every row the page shows, by path: its texts and check box, in one pass."""
        return {r["path"]: r for r in self.d.execute_script("""
            return Array.from(document.querySelectorAll('#rows tr')).map(tr => ({
              path: tr.cells[5].textContent,
              title: tr.cells[2].querySelector('.title').textContent,
              problem: (tr.cells[2].querySelector('.problem') || {}).textContent || null,
              version: tr.cells[3].textContent,
              description: tr.cells[4].textContent,
              checked: tr.cells[0].querySelector('input').checked,
              icon: tr.cells[1].querySelector('img') !== null,
            }));""")}

    def text(self, element_id: str) -> str:
        return self.d.execute_script(
            "const e = document.getElementById(arguments[0]); return e ? e.textContent : null;",
            element_id)

    def api_status(self, path: str) -> int:
        """The status the browser gets for a GET of `path` with its cookies."""
        return self.d.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch(arguments[0], {credentials: 'same-origin'}).then(r => done(r.status),
                                                                   e => done(-1));""", path)

    def severe_console(self) -> list[str]:
        return [e["message"] for e in self.d.get_log("browser")
                if e["level"] == "SEVERE" and "favicon.ico" not in e["message"]]


def run_admin_page(args, tmp: str) -> None:
    folder = os.path.join(tmp, "data")
    widgets = os.path.join(folder, "widgets")
    g.write(os.path.join(widgets, "alpha.zip"), g.plain_package("Alpha", "1.2", "First one"))
    g.write(os.path.join(widgets, "beta.zip"), g.plain_package("Beta", "2.0", "Second one"))
    g.write(os.path.join(widgets, "hostile.zip"),
            g.plain_package(HOSTILE_TITLE, "6.6", HOSTILE_DESCRIPTION))
    g.write(os.path.join(widgets, "notes.zip"), b"just some text\n")
    g.write(os.path.join(widgets, "sub", "x.zip"), g._zip_bytes(
        [("config.xml", b"<widget>\n<widgetname>T</widgetname>\n<ver>1</widget>\n")]))
    paths = ["alpha.zip", "beta.zip", "hostile.zip", "notes.zip", "sub/x.zip"]
    shots = os.path.join(os.path.abspath(args.build_dir or tmp), "browser-shots")
    os.makedirs(shots, exist_ok=True)
    for old in os.listdir(shots):
        os.remove(os.path.join(shots, old))

    port, admin = cli.free_port(), cli.free_port()
    app = cli.Headless([args.exe, "--headless", "--quiet", "--port", str(port), "--folder",
                        folder, "--admin", f"127.0.0.1:{admin}"], "/",
                       os.path.join(tmp, "program.log"))
    driver = None
    try:
        wait_port(admin, app)
        base = f"http://127.0.0.1:{admin}"
        h.check(f"admin page on {base}/" in app.output(), f"no start line:\n{app.output()}")
        with open(os.path.join(folder, "admin-token"), encoding="ascii") as f:
            token = f.read().strip()
        h.check(token not in app.output(), "the token is in the program's output")

        driver = browser(os.path.join(tmp, "chromium"))
        page = Page(driver, base, shots)
        from selenium.webdriver.common.keys import Keys

        # Before sign-in: the sign-in form, and nothing of any package anywhere.
        driver.get(base + "/")
        page.find("#signin #token")
        source = driver.page_source
        for word in ("Alpha", "Beta", "alpha.zip", "notes.zip", "onerror"):
            h.check(word not in source, f"{word!r} shows before sign-in")
        h.check(page.all("#rows") == [], "the package table is there before sign-in")
        h.check(page.api_status("/api/widgets") == 401, "the API answers before sign-in")
        page.shot("1-signin")

        # A wrong token: the form again, saying so.
        page.find("#token").send_keys("not-the-token")
        page.find("#signin button[type=submit]").click()
        wait_for("the wrong-token message",
                 lambda: page.find("#signin-error").is_displayed()
                 and "not right" in page.text("signin-error"))
        h.check(page.all("#rows") == [], "a wrong token shows the packages")
        page.shot("2-signin-wrong")

        # Sign in through the form.
        page.find("#token").send_keys(token)
        page.find("#token").send_keys(Keys.ENTER)
        wait_for("every package listed", lambda: sorted(page.rows()) == paths)
        h.check(driver.current_url == base + "/", f"after sign-in at {driver.current_url}")
        # Until here the console holds the two refusals asked for above, and nothing else.
        early = page.severe_console()
        h.check(len(early) == 2 and all("status of 401" in m for m in early),
                "console before sign-in:\n" + "\n".join(early))
        h.check(token not in driver.current_url, "the token is in the address")
        wait_for("the counts", lambda: page.text("total") == "5" and page.text("published") == "0")
        rows = page.rows()
        h.check(rows["alpha.zip"]["title"] == "Alpha" and rows["alpha.zip"]["version"] == "1.2"
                and rows["alpha.zip"]["description"] == "First one" and rows["alpha.zip"]["icon"],
                f"alpha row: {rows['alpha.zip']}")
        h.check(rows["notes.zip"]["problem"] == "not a ZIP archive", f"{rows['notes.zip']}")
        h.check(rows["sub/x.zip"]["problem"] == "config.xml is not well-formed (line 3)",
                f"{rows['sub/x.zip']}")
        h.check(rows["alpha.zip"]["problem"] is None, "a readable package shows a problem")
        list_url = page.text("list-url")
        h.check(re.fullmatch(rf"http://\S+:{port}/widgetlist\.xml", list_url) is not None,
                f"list address {list_url!r}")
        page.shot("3-signed-in")

        # The hostile title and description are shown as their characters; nothing ran.
        time.sleep(0.5)  # an image that failed to load would have fired its handler by now
        hostile = rows["hostile.zip"]
        h.check(hostile["title"] == HOSTILE_TITLE, f"hostile title shown as {hostile['title']!r}")
        h.check(hostile["description"] == HOSTILE_DESCRIPTION,
                f"hostile description shown as {hostile['description']!r}")
        h.check(driver.execute_script("return window.pwned === undefined") and
                driver.title == "Tovimo Widgets", "the hostile title ran")
        images = driver.execute_script(
            "return Array.from(document.images).map(i => i.getAttribute('src'));")
        h.check(all(src.startswith("/api/icon?path=") for src in images),
                f"images on the page: {images}")
        h.check(page.all("#rows b, #rows script") == [], "package markup became elements")

        # Tick a row by clicking: the service's list names it.
        page.row("alpha.zip").find_element(page.by.CSS_SELECTOR, "input").click()
        wait_for("alpha on the service's list", lambda: listed_ids(port) == ["alpha"])
        wait_for("the published count", lambda: page.text("published") == "1")

        # And one with the keyboard: space on a focused check box.
        page.row("beta.zip").find_element(page.by.CSS_SELECTOR, "input").send_keys(Keys.SPACE)
        wait_for("beta on the service's list", lambda: listed_ids(port) == ["alpha", "beta"])

        # Select All: every package on the list, every box ticked.
        page.find("#select-all").click()
        wait_for("every package on the list", lambda: len(listed_ids(port)) == len(paths))
        wait_for("every box ticked", lambda: all(r["checked"] for r in page.rows().values()))
        wait_for("the published count", lambda: page.text("published") == "5")
        page.shot("4-select-all")

        # Refresh shows a new package without the page being loaded again.
        driver.execute_script("document.documentElement.dataset.probe = 'same page';")
        g.write(os.path.join(widgets, "gamma.zip"), g.plain_package("Gamma", "3.0", "New"))
        page.find("#refresh").click()
        wait_for("gamma on the page", lambda: page.rows().get("gamma.zip", {}).get("title")
                 == "Gamma")
        h.check(driver.execute_script("return document.documentElement.dataset.probe;")
                == "same page", "the page was loaded again")
        wait_for("the counts after Refresh", lambda: page.text("total") == "6")
        page.shot("5-refreshed")

        # A longer scan: its progress and its rows show while it runs. Large icons make each
        # package take a while to read (the page is answered a moment after each change).
        icon = g.png(1500, 1500)
        many = 120
        for i in range(many):
            g.write(os.path.join(widgets, "slow", f"s{i:03d}.zip"),
                    g.plain_package(f"Slow {i:03d}", icon=None, thumb="icon.png",
                                    extra=[("icon.png", icon)]))
        total = 6 + many
        driver.execute_script("""
            window.seen = {scanning: false, labels: [], counts: []};
            const look = () => {
              const scan = document.getElementById('scan');
              if (!scan.hidden) {
                window.seen.scanning = true;
                window.seen.labels.push(document.getElementById('progress-label').textContent);
                window.seen.counts.push(document.querySelectorAll('#rows tr').length);
              }
            };
            new MutationObserver(look).observe(document.body,
              {subtree: true, childList: true, attributes: true, characterData: true});""")
        before = len(page.rows())
        page.find("#refresh").click()
        wait_for("the longer scan's end", lambda: page.text("total") == str(total)
                 and page.find("#scan").get_attribute("hidden") is not None, 60.0)
        seen = driver.execute_script("return window.seen;")
        h.check(seen["scanning"], "no scan seen while it ran")
        h.check(any(re.fullmatch(rf"Scanning: \d+ of {total} packages", label)
                    for label in seen["labels"]), f"progress labels: {seen['labels'][:5]}")
        # until the scan ends the page keeps the last complete list, as clients get it
        h.check(set(seen["counts"]) == {before},
                f"the list changed while the scan went: {sorted(set(seen['counts']))[:10]}")
        h.check(len(page.rows()) == total, "rows after the longer scan")

        # At twice the zoom everything still fits the width, and the keyboard reaches a box.
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 640, "height": 900, "deviceScaleFactor": 2, "mobile": False})
        time.sleep(0.3)
        overflow = driver.execute_script(
            "return document.documentElement.scrollWidth - document.documentElement.clientWidth;")
        h.check(overflow <= 0, f"at 2x zoom the page is {overflow} px too wide")
        page.shot("6-zoom-2x")
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

        severe = page.severe_console()
        h.check(severe == [], "console errors:\n" + "\n".join(severe))

        # Signing out leaves the sign-in page and no package in sight.
        page.find("#sign-out").click()
        wait_for("the sign-in page", lambda: page.all("#signin") != [])
        h.check("Alpha" not in driver.page_source, "a package shows after signing out")
        h.check(page.api_status("/api/widgets") == 401, "the API answers after signing out")
        print(f"admin page: sign-in, tick, keyboard, Select All, Refresh, hostile text; "
              f"screenshots in {shots}")
    finally:
        if driver is not None:
            driver.quit()
        code = app.stop()
    h.check(code == 0, f"status {code} after SIGTERM:\n{app.output()[-3000:]}")


SCENARIOS = {"admin_page": run_admin_page}


def main() -> None:
    cli.SCENARIOS = SCENARIOS
    cli.main()


if __name__ == "__main__":
    main()
