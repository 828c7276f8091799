#!/usr/bin/python3
"""The admin page's sign-in against a hostile network, in a real browser: Debian's chromium,
driven by python3-selenium, headless.

The program runs headless with --admin 127.0.0.1:<free port>. Usage:
  browser_security_test.py --exe build/<preset>/bin/tovimo-widgets --scenario NAME
Scenarios:
  history  sign-in by the printed link and by the form; the profile's history database then
           holds no URL with the token, and the link does not sign in twice
  hostile  a page of another site that makes the browser guess sign-ins (images) does not lock
           the signed-in admin out, nor do connections from another address that hold slots
Runs under /usr/bin/python3 (Debian's python3-selenium belongs to it). Skipped (status 77) only
where chromium cannot start.
"""

from __future__ import annotations

import http.server
import os
import re
import shutil
import sqlite3
import sys
import threading

sys.dont_write_bytecode = True  # modules are imported from the source tree: leave it clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, HERE)

import browser_test as b  # noqa: E402
import cli_test as cli  # noqa: E402
import harness as h  # noqa: E402
import widgetgen as g  # noqa: E402

CODE_LINE = re.compile(r"sign-in link \(once, within 15 minutes\): (http://\S+/\?code=[0-9a-f]+)")


class Program:
    """The program with its admin page over a folder with two packages."""

    def __init__(self, args, tmp: str):
        self.folder = os.path.join(tmp, "data")
        g.write(os.path.join(self.folder, "widgets", "alpha.zip"), g.plain_package("Alpha"))
        g.write(os.path.join(self.folder, "widgets", "beta.zip"), g.plain_package("Beta"))
        self.admin = cli.free_port()
        self.app = cli.Headless([args.exe, "--headless", "--quiet", "--port", str(cli.free_port()),
                                 "--folder", self.folder, "--admin", f"127.0.0.1:{self.admin}"],
                                "/", os.path.join(tmp, "program.log"))
        b.wait_port(self.admin, self.app)
        self.base = f"http://127.0.0.1:{self.admin}"
        self.link = b.wait_for("the sign-in link", lambda: CODE_LINE.search(self.app.output()))[1]
        with open(os.path.join(self.folder, "admin-token"), encoding="ascii") as f:
            self.token = f.read().strip()

    def stop(self) -> None:
        code = self.app.stop()
        h.check(code == 0, f"status {code} after SIGTERM:\n{self.app.output()[-3000:]}")
        h.check(self.token not in self.app.output(), "the token is in the program's output")


def api_status(driver, path: str) -> int:
    return driver.execute_script(
        "return fetch(arguments[0], {credentials: 'same-origin', cache: 'no-store'})"
        ".then(r => r.status)", path)


def signed_in(driver) -> bool:
    return "Alpha" in driver.page_source and not driver.find_elements("css selector", "#signin")


def run_history(args, tmp: str) -> None:
    program = Program(args, tmp)
    profile = os.path.join(tmp, "chromium")
    driver = b.browser(profile)
    try:
        # The printed link signs in once and moves on to the page.
        driver.get(program.link)
        b.wait_for("the page after the link", lambda: signed_in(driver))
        h.check(driver.current_url == program.base + "/", f"address {driver.current_url}")
        driver.delete_all_cookies()
        driver.get(program.link)
        b.wait_for("the sign-in page for a spent link",
                   lambda: "used or is out of date" in driver.page_source)
        h.check(api_status(driver, "/api/widgets") == 401, "a spent link signed in")
        # The form: the token typed in, the answer moves on.
        from selenium.webdriver.common.keys import Keys
        token_field = b.wait_for("the form", lambda: driver.find_element("css selector", "#token"))
        token_field.send_keys(program.token)
        token_field.send_keys(Keys.ENTER)
        b.wait_for("the page after the form", lambda: signed_in(driver))
        h.check(program.token not in driver.current_url, "the token is in the address")
    finally:
        driver.quit()  # the history is written out as the browser ends
    history = os.path.join(profile, "Default", "History")
    h.check(os.path.exists(history), f"no history database in {profile}")
    copy = os.path.join(tmp, "History.copy")
    shutil.copy(history, copy)
    with sqlite3.connect(copy) as db:
        urls = [row[0] for row in db.execute("SELECT url FROM urls")]
        searched = [row[0] for row in db.execute("SELECT term FROM keyword_search_terms")]
    h.check(any(u.startswith(program.base) for u in urls), f"the visits are not in history: {urls}")
    leaks = [u for u in urls + searched if program.token in u]
    h.check(leaks == [], f"the token is in the browser's history: {leaks}")
    program.stop()
    print(f"history: {len(urls)} addresses in the profile's history, none with the token")


HOSTILE_PAGE = """<!DOCTYPE html><title>cats</title><p>cute cats</p>
<script>
let gone = 0;
for (let i = 0; i < {n}; i++) {{
  for (const q of ["code=" + String(i).padStart(32, "0"), "token=guess" + i]) {{
    const img = new Image();
    img.onload = img.onerror = () => {{ if (++gone === {n} * 2) document.title = "done"; }};
    img.src = "{base}/?" + q;
  }}
}}
</script>
"""


def run_hostile(args, tmp: str) -> None:
    program = Program(args, tmp)
    page = HOSTILE_PAGE.replace("{base}", program.base).replace("{n}", "15")
    page = page.replace("{{", "{").replace("}}", "}")

    class Hostile(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802 (the base class's name)
            body = page.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hostile)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    held = []
    driver = b.browser(os.path.join(tmp, "chromium"))
    try:
        driver.get(program.link)
        b.wait_for("the page after the link", lambda: signed_in(driver))
        admin_tab = driver.current_window_handle
        # Another site (localhost is another site than 127.0.0.1) makes the browser guess.
        driver.switch_to.new_window("tab")
        driver.get(f"http://localhost:{server.server_address[1]}/")
        b.wait_for("the hostile page's 30 guesses", lambda: driver.title == "done")
        driver.switch_to.window(admin_tab)
        h.check(api_status(driver, "/api/widgets") == 200, "the admin is locked out by the guesses")
        h.check("failed sign-ins" not in program.app.output(),
                f"the guesses counted:\n{program.app.output()[-2000:]}")
        # Connections from another address hold what slots they may: the admin is served.
        for _ in range(40):
            held.append(h.held_connection(
                program.admin,
                b"POST /signin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 999\r\n\r\nt"))
        driver.refresh()
        b.wait_for("the page while slots are held", lambda: signed_in(driver))
        h.check(api_status(driver, "/api/widgets") == 200, "the API while slots are held")
    finally:
        for s in held:
            s.close()
        driver.quit()
        server.shutdown()
    program.stop()
    print("hostile: 30 sign-in guesses from another site's page and 40 held connections from "
          "another address left the admin signed in and served")


SCENARIOS = {"history": run_history, "hostile": run_hostile}


def main() -> None:
    cli.SCENARIOS = SCENARIOS
    cli.main()


if __name__ == "__main__":
    main()
