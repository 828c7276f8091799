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
from relay import Relay  # noqa: E402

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

    def __init__(self, driver, base: str, shots: str, prefix: str = ""):
        from selenium.webdriver.common.by import By
        self.d = driver
        self.base = base
        self.shots = shots
        self.prefix = prefix
        self.by = By

    def shot(self, name: str) -> None:
        self.d.save_screenshot(os.path.join(self.shots, self.prefix + name + ".png"))

    def find(self, css: str):
        return self.d.find_element(self.by.CSS_SELECTOR, css)

    def all(self, css: str):
        return self.d.find_elements(self.by.CSS_SELECTOR, css)

    def row(self, path: str):
        return self.find(f'#rows tr[data-path="{path}"]')

    def rows(self) -> dict[str, dict]:
        """Every row the page shows, by path, in the order shown: the page draws only the rows
        in view, so this scrolls through the whole list, a half screen at a time."""
        return {r["path"]: r for r in self.d.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const frame = () => new Promise(r => requestAnimationFrame(() =>
                                                 requestAnimationFrame(r)));
            (async () => {
              const seen = new Map();
              window.scrollTo(0, 0);
              await frame();
              for (;;) {
                for (const tr of document.querySelectorAll('#rows tr.pkg')) {
                  seen.set(tr.dataset.path, {
                    at: Number(tr.getAttribute('aria-rowindex')),
                    path: tr.cells[5].textContent,
                    title: tr.cells[2].querySelector('.title').textContent,
                    problem: ((tr.cells[2].querySelector('.problem') || {}).textContent || '')
                             .replace(/^Problem: /, '') || null,
                    version: tr.cells[3].textContent,
                    description: tr.cells[4].textContent,
                    checked: tr.cells[0].querySelector('input').checked,
                    icon: tr.cells[1].querySelector('img') !== null,
                  });
                }
                const before = window.scrollY;
                window.scrollBy(0, Math.max(100, window.innerHeight / 2));
                await frame();
                if (window.scrollY === before) {
                  break;
                }
              }
              window.scrollTo(0, 0);
              await frame();
              done(Array.from(seen.values()).sort((a, b) => a.at - b.at));
            })();""")}

    def shown_paths(self) -> list[str]:
        return list(self.rows())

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
        if old[0].isdigit():  # this scenario's; the others name theirs after themselves
            os.remove(os.path.join(shots, old))

    port, admin = cli.free_port(), cli.free_port()
    app = cli.Headless([args.exe, "--headless", "--quiet", "--port", str(port), "--folder",
                        folder, "--admin", f"127.0.0.1:{admin}"], "/",
                       os.path.join(tmp, "program.log"))
    driver = None
    try:
        wait_port(admin, app)
        base = f"http://127.0.0.1:{admin}"
        # The port may open a moment before the line that names it is written.
        wait_for("the admin page's start line", lambda: f"admin page on {base}/" in app.output())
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
                window.seen.counts.push(Number(document.getElementById('packages')
                                                  .getAttribute('aria-rowcount')) - 1);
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


class Program:
    """The program over `folder` with its admin page, for a scenario's length."""

    def __init__(self, args, tmp: str, folder: str, name: str):
        self.port, self.admin = cli.free_port(), cli.free_port()
        self.app = cli.Headless([args.exe, "--headless", "--quiet", "--port", str(self.port),
                                 "--folder", folder, "--admin", f"127.0.0.1:{self.admin}"], "/",
                                os.path.join(tmp, name + ".log"))
        wait_port(self.admin, self.app)
        with open(os.path.join(folder, "admin-token"), encoding="ascii") as f:
            self.token = f.read().strip()

    def stop(self) -> None:
        code = self.app.stop()
        h.check(code == 0, f"status {code} after SIGTERM:\n{self.app.output()[-3000:]}")


def sign_in(page: Page, base: str, token: str) -> None:
    """Through the form, as a person does."""
    from selenium.webdriver.common.keys import Keys
    page.d.get(base + "/")
    page.find("#token").send_keys(token)
    page.find("#token").send_keys(Keys.ENTER)
    wait_for("the page after sign-in", lambda: page.all("#rows") != [])
    wait_for("connected", lambda: page.text("conn") == "Connected")


def shots_dir(args, tmp: str) -> str:
    shots = os.path.join(os.path.abspath(args.build_dir or tmp), "browser-shots")
    os.makedirs(shots, exist_ok=True)
    return shots


def contrast(a: list[float], b: list[float]) -> float:
    """WCAG contrast ratio of two sRGB colours given as 0..255 components."""
    def lum(c: list[float]) -> float:
        v = [x / 255 for x in c[:3]]
        v = [x / 12.92 if x <= 0.03928 else ((x + 0.055) / 1.055) ** 2.4 for x in v]
        return 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2]
    hi, lo = sorted((lum(a), lum(b)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


RING = """
    const e = document.activeElement;
    const style = getComputedStyle(e);
    const rgb = (text) => (text.match(/[\\d.]+/g) || []).map(Number);
    // The colour around the element: the first ancestor with a background of its own.
    let back = e.parentElement;
    while (back && rgb(getComputedStyle(back).backgroundColor).length === 4
           && rgb(getComputedStyle(back).backgroundColor)[3] === 0) {
      back = back.parentElement;
    }
    const under = back ? getComputedStyle(back).backgroundColor : 'rgb(255, 255, 255)';
    return {id: e.id || e.className, ring: rgb(style.outlineColor), width: style.outlineWidth,
            outline: style.outlineStyle, back: rgb(under)};"""


def run_find_review(args, tmp: str) -> None:
    """Search, sort, filter, bulk changes with undo, details, copy, and what stays in view."""
    folder = os.path.join(tmp, "data")
    widgets = os.path.join(folder, "widgets")
    paths = []
    for i in range(60):
        path = f"deep/p{i:02d}.zip" if i % 10 == 0 else f"p{i:02d}.zip"
        g.write(os.path.join(widgets, path), g.plain_package(
            f"Pkg {i:02d}", f"{i % 7}.{i}", "zebra crossing" if i == 17 else f"plain {i}",
            icon=None))
        paths.append(path)
    arabic = "مرحبا بالعالم"
    g.write(os.path.join(widgets, "arabic.zip"), g.plain_package(arabic, "1.0", "", icon=None))
    g.write(os.path.join(widgets, "wide.zip"), g.plain_package(
        "Wide icon", "9.9.9", "", icon=None, thumb="icon.png",
        extra=[("icon.png", g.png(200, 40))]))
    g.write(os.path.join(widgets, "notes.zip"), b"just some text\n")
    g.write(os.path.join(widgets, "bad.zip"), g._zip_bytes(
        [("config.xml", b"<widget>\n<widgetname>T</widgetname>\n<ver>1</widget>\n")]))
    paths += ["arabic.zip", "wide.zip", "notes.zip", "bad.zip"]
    shots = shots_dir(args, tmp)
    driver = browser(os.path.join(tmp, "chromium"))
    page = Page(driver, "", shots, "find_review-")

    # An empty folder: the message names it.
    empty = os.path.join(tmp, "empty")
    os.makedirs(os.path.join(empty, "widgets"))
    program = Program(args, tmp, empty, "empty")
    try:
        sign_in(page, f"http://127.0.0.1:{program.admin}", program.token)
        message = wait_for("the empty message", lambda: page.find("#empty").is_displayed()
                           and page.text("empty"))
        h.check(os.path.join(empty, "widgets") in message, f"empty message {message!r}")
        page.shot("0-empty")
    finally:
        program.stop()

    program = Program(args, tmp, folder, "find_review")
    try:
        base = f"http://127.0.0.1:{program.admin}"
        page.base = base
        from selenium.webdriver.common.keys import Keys
        from selenium.webdriver.common.action_chains import ActionChains
        sign_in(page, base, program.token)
        wait_for("every package", lambda: page.text("total") == str(len(paths)))
        h.check(driver.execute_script(
            "return document.querySelector('link[rel=icon]').href;") == base + "/favicon.svg",
            "no favicon link")
        for name in ("/favicon.svg", "/favicon.ico"):
            h.check(page.api_status(name) == 200, f"{name} is not served")

        def shown() -> list[str]:
            return page.shown_paths()

        def search(text: str) -> None:
            box = page.find("#search")
            box.clear()
            if text:
                box.send_keys(text)

        # Search by title, path, version and description; words narrow each other.
        for text, want in (("pkg 1", [f"p{i}.zip" if i % 10 else f"deep/p{i}.zip"
                                      for i in range(10, 20)]),
                           ("deep/", [f"deep/p{i:02d}.zip" for i in range(0, 60, 10)]),
                           ("9.9.9", ["wide.zip"]),
                           ("zebra", ["p17.zip"]),
                           ("ZEBRA crossing", ["p17.zip"]),
                           ("zebra nothing", []),
                           (arabic[:4], ["arabic.zip"])):
            search(text)
            wait_for(f"search {text!r}", lambda: sorted(shown()) == sorted(want))
            h.check(page.text("shown") == str(len(want)), f"shown count for {text!r}")
            h.check(page.find("#no-match").is_displayed() == (want == []),
                    f"no-match message for {text!r}")
        search("")
        wait_for("everything again", lambda: len(shown()) == len(paths))

        # Sort: by version (numbers as numbers), then the other way; aria-sort follows.
        def sort_by(column: str) -> None:
            page.find(f'th[data-sort="{column}"] button').click()

        def sorted_on() -> dict:
            return driver.execute_script("""
                return Object.fromEntries(Array.from(document.querySelectorAll('th'))
                  .filter(th => th.hasAttribute('aria-sort'))
                  .map(th => [th.dataset.sort, th.getAttribute('aria-sort')]));""")
        h.check(sorted_on() == {"title": "ascending"}, f"first sort {sorted_on()}")
        search("pkg 0")
        sort_by("version")
        h.check(sorted_on() == {"version": "ascending"}, f"sort {sorted_on()}")
        versions = {p: f"{i % 7}.{i}" for i, p in enumerate(paths[:60])}
        want = sorted([p for p in paths[:10]], key=lambda p: [int(x) for x in
                                                              versions[p].split(".")])
        wait_for("version order", lambda: shown() == want)
        sort_by("version")
        h.check(sorted_on() == {"version": "descending"}, f"sort {sorted_on()}")
        wait_for("version order, descending", lambda: shown() == want[::-1])
        sort_by("path")
        wait_for("path order", lambda: shown() == sorted(want))
        sort_by("title")
        wait_for("title order", lambda: shown() == [p for p in paths[:10]])
        search("")

        # Filters, with a problem first: both broken packages, and they say so to a screen
        # reader through the check box's description.
        from selenium.webdriver.support.ui import Select
        show = Select(page.find("#filter"))
        show.select_by_visible_text("With a problem")
        wait_for("the problem filter", lambda: sorted(shown()) == ["bad.zip", "notes.zip"])
        described = driver.execute_script("""
            const box = document.querySelector('#rows tr[data-path="notes.zip"] input');
            return document.getElementById(box.getAttribute('aria-describedby')).textContent;""")
        h.check(described == "Problem: not a ZIP archive", f"described as {described!r}")

        # Publish all shown: it says how many of them have a problem; Undo takes it back.
        page.find("#publish-shown").click()
        wait_for("both on the list", lambda: len(listed_ids(program.port)) == 2)
        note = page.text("action-note")
        h.check(note == "Published 2 packages; 2 of them have a problem, so clients cannot use "
                "them.", f"note {note!r}")
        wait_for("Undo offered", lambda: page.find("#undo").get_attribute("aria-disabled")
                 == "false")
        page.shot("1-problems-published")
        page.find("#undo").click()
        wait_for("the list empty again", lambda: listed_ids(program.port) == [])
        wait_for("undo said", lambda: page.text("action-note").startswith("Undone"))
        h.check(page.find("#undo").get_attribute("aria-disabled") == "true", "undo twice")

        show.select_by_visible_text("All packages")
        search("deep/")
        wait_for("six shown", lambda: len(shown()) == 6)
        page.find("#publish-shown").send_keys(Keys.ENTER)
        wait_for("six on the list", lambda: len(listed_ids(program.port)) == 6)
        h.check(driver.execute_script("return document.activeElement.id;") == "publish-shown",
                "focus left the button after Enter")
        search("")
        show.select_by_visible_text("Not published")
        wait_for("the rest", lambda: len(shown()) == len(paths) - 6)
        show.select_by_visible_text("Published")
        wait_for("the six", lambda: sorted(shown()) == [f"deep/p{i:02d}.zip"
                                                         for i in range(0, 60, 10)])
        page.find("#unpublish-shown").click()
        wait_for("none on the list", lambda: listed_ids(program.port) == [])
        page.find("#undo").click()
        wait_for("six back on the list", lambda: len(listed_ids(program.port)) == 6)
        show.select_by_visible_text("All packages")

        # The counts, the buttons and the list address stay in view at the bottom of the list.
        driver.execute_script("window.scrollTo(0, document.body.scrollHeight);")
        in_view = driver.execute_script("""
            return ['published', 'publish-shown', 'list-url', 'search', 'copy-url'].filter(id => {
              const r = document.getElementById(id).getBoundingClientRect();
              return !(r.top >= 0 && r.bottom <= window.innerHeight && r.height > 0);
            });""")
        h.check(in_view == [], f"out of view after scrolling: {in_view}")
        page.shot("2-scrolled")
        driver.execute_script("window.scrollTo(0, 0);")

        # Text direction follows the text; icons keep their shape.
        search(arabic)
        wait_for("arabic row", lambda: page.all('#rows tr[data-path="arabic.zip"]') != [])
        direction = driver.execute_script("""
            return getComputedStyle(document.querySelector(
              '#rows tr[data-path="arabic.zip"] .title')).direction;""")
        h.check(direction == "rtl", f"the Arabic title runs {direction}")
        search("wide")
        shape = wait_for("the wide icon loaded", lambda: driver.execute_script("""
            const img = document.querySelector('#rows tr[data-path="wide.zip"] img');
            if (!img || !img.complete || img.naturalWidth === 0) return null;
            const r = img.getBoundingClientRect();
            return [img.naturalWidth / img.naturalHeight, r.width / r.height];"""))
        h.check(abs(shape[1] - 200 / 40) < 0.5, f"icon ratio {shape[1]} for a 200 x 40 icon")

        # Details: what a client sees of the package, its size and time; focus comes back.
        page.find('#rows tr[data-path="wide.zip"] button.more').click()
        wait_for("details", lambda: page.text("details-size") not in ("…", ""))
        size = os.path.getsize(os.path.join(widgets, "wide.zip"))
        h.check(page.text("details-list-title") == "Wide_icon", "list title")
        download = page.text("details-download")
        h.check(re.fullmatch(rf"http://\S+:{program.port}/widgets/\d+/wide\.zip", download)
                is not None, f"download {download!r}")
        h.check(page.text("details-size").replace(",", "").startswith(str(size)),
                f"size {page.text('details-size')!r}, file {size}")
        h.check(page.text("details-modified") not in ("Unknown", "…"), "no time")
        page.shot("3-details")
        page.find("#details-close").send_keys(Keys.ENTER)
        h.check(driver.execute_script("return document.activeElement.classList.contains('more')"
                                      " && document.activeElement.closest('tr').dataset.path;")
                == "wide.zip", "focus did not return to the Details button")
        search("")

        # The list address can be copied.
        driver.execute_cdp_cmd("Browser.grantPermissions", {
            "origin": base, "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
        page.find("#copy-url").click()
        wait_for("copied", lambda: page.text("copy-note") == "Copied.")
        copied = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            navigator.clipboard.readText().then(done, e => done('failed: ' + e));""")
        h.check(copied == page.text("list-url"), f"clipboard {copied!r}")

        # Focus rings by keyboard: at least 3:1 against what is around them.
        page.find("#search").click()
        rings = []
        for _ in range(12):
            # As keystrokes, not typed into the element: a file input takes typed text as a path.
            ActionChains(driver).send_keys(Keys.TAB).perform()
            rings.append(driver.execute_script(RING))
        driver.find_element(page.by.TAG_NAME, "body").send_keys(Keys.HOME)
        for ring in rings:
            h.check(ring["outline"] != "none" and contrast(ring["ring"], ring["back"]) >= 3,
                    f"focus ring of {ring['id']}: {ring}")
        print(f"find_review: {len(paths)} packages; searched, sorted, filtered, bulk and undo, "
              f"details, copy, focus rings of {sorted(set(r['id'] for r in rings))}")
    finally:
        driver.quit()
        program.stop()


def run_offline(args, tmp: str) -> None:
    """The connection state, controls while it is lost, and errors beside what caused them."""
    folder = os.path.join(tmp, "data")
    widgets = os.path.join(folder, "widgets")
    paths = [f"p{i:02d}.zip" for i in range(80)]
    for i, path in enumerate(paths):
        g.write(os.path.join(widgets, path), g.plain_package(f"Pkg {i:02d}", icon=None))
    shots = shots_dir(args, tmp)
    program = Program(args, tmp, folder, "offline")
    relay = Relay(program.admin)
    driver = None
    try:
        base = f"http://127.0.0.1:{relay.port}"
        driver = browser(os.path.join(tmp, "chromium"))
        page = Page(driver, base, shots, "offline-")
        from selenium.webdriver.common.keys import Keys
        sign_in(page, base, program.token)
        wait_for("every package", lambda: page.text("total") == str(len(paths)))

        # A tick far down the list fails: the row says why in words, and its box is clear.
        driver.execute_script("document.getElementById('search').value = 'Pkg 7';"
                              "document.getElementById('search').dispatchEvent("
                              "new Event('input'));")
        target = '#rows tr[data-path="p75.zip"]'
        wait_for("row p75", lambda: page.all(target) != [])
        relay.block()  # the long poll stays open: the page still believes it is connected
        page.find(target + " input").click()
        error = wait_for("the row's error", lambda: page.find(target + " .row-error").text)
        h.check(error.startswith("Not published: the service is not reachable"),
                f"row error {error!r}")
        h.check(not page.find(target + " input").is_selected(), "the failed tick stayed")
        h.check("Failed to fetch" not in driver.find_element(page.by.TAG_NAME, "body").text,
                "a browser's words on the page")
        page.shot("1-row-error")

        # Not connected: it says so, and what needs the server is off and says why.
        relay.cut()
        wait_for("not connected", lambda: page.text("conn") == "Not connected: retrying")
        h.check(page.find("#offline-note").is_displayed(), "no reason shown")
        for button in ("select-all", "deselect-all", "refresh", "publish-shown",
                       "unpublish-shown"):
            b = page.find("#" + button)
            h.check(b.get_attribute("aria-disabled") == "true" and
                    b.get_attribute("aria-describedby") == "offline-note",
                    f"{button} is not off while disconnected")
        box = page.find(target + " input")
        h.check(box.get_attribute("aria-disabled") == "true", "a check box is on")
        box.click()
        h.check(not box.is_selected(), "a check box ticked while disconnected")
        page.find("#select-all").click()
        page.shot("2-offline")

        # Back: it says so at once, and everything is on again.
        relay.up()
        wait_for("connected again", lambda: page.text("conn") == "Connected", 5.0)
        h.check(not page.find("#offline-note").is_displayed(), "the offline note stayed")
        h.check(page.find("#select-all").get_attribute("aria-disabled") == "false",
                "Select All still off")
        h.check(listed_ids(program.port) == [], "a click while disconnected changed something")

        # A proxy in front that ends the page's wait for a change (504) is no loss of the
        # service: the page asks again and never says it is not connected.
        driver.execute_script("""
            window.states = [];
            new MutationObserver(() => states.push(document.getElementById('conn').textContent))
              .observe(document.getElementById('conn'), {childList: true, subtree: true,
                                                          characterData: true});""")
        wait_for("the page's wait", lambda: relay.waiting() == 1)
        h.check(relay.time_out() == 1, "no wait ended")
        wait_for("the page's next wait", lambda: relay.waiting() == 1)
        h.check(driver.execute_script("return states;") == [] and
                page.text("conn") == "Connected", "a proxy's 504 shown as not connected")

        # A button that fails: the error stands beside the buttons, naming it, and the focus
        # stays on the button.
        page.find("#refresh").send_keys(Keys.ENTER)
        wait_for("refresh done", lambda: page.find("#refresh").get_attribute("aria-disabled")
                 == "false" and page.text("conn") == "Connected", 30.0)
        h.check(driver.execute_script("return document.activeElement.id;") == "refresh",
                "focus left Refresh")
        # The service refuses it (selected.txt cannot be written): cutting the connection here
        # would race the long poll, whose failure turns the buttons off first.
        selection = os.path.join(folder, "selected.txt")
        if os.path.exists(selection):
            os.remove(selection)
        os.mkdir(selection)
        page.find("#select-all").send_keys(Keys.ENTER)
        text = wait_for("the button's error", lambda: page.text("action-error"))
        h.check(text.startswith("Select All did not happen: ") and "selected.txt" in text,
                f"button error {text!r}")
        h.check(listed_ids(program.port) == [], "a failed Select All published something")
        h.check(driver.execute_script("return document.activeElement.id;") == "select-all",
                "focus left the button")
        gap = driver.execute_script("""
            const b = document.getElementById('select-all').getBoundingClientRect();
            const e = document.getElementById('action-error').getBoundingClientRect();
            return e.top - b.bottom;""")
        h.check(0 <= gap < 120, f"the error is {gap} px from its button")
        page.shot("3-button-error")
        os.rmdir(selection)
        print("offline: row and button errors in words, controls off while disconnected, "
              "connected again at once, a proxy's 504 asked again unseen")
    finally:
        if driver is not None:
            driver.quit()
        relay.cut()
        program.stop()


def run_many(args, tmp: str) -> None:
    """3,000 packages: the page draws a screenful, and every row is reached by scroll and search.
    How fast is for make bench."""
    folder = os.path.join(tmp, "data")
    widgets = os.path.join(folder, "widgets")
    count = 3000
    for i in range(count):
        g.write(os.path.join(widgets, f"g{i // 100:02d}", f"w{i:04d}.zip"),
                g.plain_package(f"Widget {i:04d}", f"1.{i}", f"number {i}",
                                icon=(20, 20) if i % 10 == 0 else None))
    shots = shots_dir(args, tmp)
    program = Program(args, tmp, folder, "many")
    driver = None
    try:
        base = f"http://127.0.0.1:{program.admin}"
        driver = browser(os.path.join(tmp, "chromium"))
        page = Page(driver, base, shots, "many-")
        sign_in(page, base, program.token)
        wait_for("every package", lambda: page.text("total") == "3,000", 60.0)
        drawn = len(page.all("#rows tr.pkg"))
        h.check(0 < drawn < 100, f"{drawn} rows drawn for a screenful")
        h.check(page.find("#packages").get_attribute("aria-rowcount") == str(count + 1),
                "aria-rowcount")
        icons = len(driver.execute_script(
            "return performance.getEntriesByType('resource').filter("
            "e => e.name.includes('/api/icon')).map(e => e.name);"))
        h.check(icons <= drawn, f"{icons} icons asked for with {drawn} rows drawn")
        # The whole list is asked for once while the scripts load: the first request takes the
        # preload over instead of asking again.
        wholes, early = driver.execute_script(
            "const all = performance.getEntriesByType('resource');"
            "const lists = all.filter(e => {"
            "  const u = new URL(e.name); return u.pathname === '/api/widgets' && !u.search;"
            "});"
            "const script = all.find(e => new URL(e.name).pathname === '/admin.js');"
            "return [lists.length, lists.length > 0 && lists[0].startTime <= script.responseEnd];")
        h.check(wholes == 1, f"the whole list asked for {wholes} times at the page's load")
        h.check(early, "the whole list asked for only after the page's script had come")
        # The end of the list by scrolling, and a tick there.
        driver.execute_script("window.scrollTo(0, document.body.scrollHeight);")
        last = '#rows tr[data-path="g29/w2999.zip"]'
        wait_for("the last row drawn", lambda: page.all(last) != [])
        page.find(last + " input").click()
        wait_for("it is on the list", lambda: listed_ids(program.port) == ["w2999"])
        page.shot("1-bottom")
        # Search finds one among them.
        driver.execute_script("window.scrollTo(0, 0);")
        page.find("#search").send_keys("number 1234")
        wait_for("one found", lambda: page.shown_paths() == ["g12/w1234.zip"])
        print(f"many: {count} packages, {drawn} rows drawn, {icons} icons asked for")
    finally:
        if driver is not None:
            driver.quit()
        program.stop()


SCENARIOS = {"admin_page": run_admin_page, "find_review": run_find_review,
             "offline": run_offline, "many": run_many}


def main() -> None:
    cli.SCENARIOS = SCENARIOS
    cli.main()


if __name__ == "__main__":
    main()
