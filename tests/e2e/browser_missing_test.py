#!/usr/bin/python3
"""The admin page's list of lines of selected.txt that match no package, in a real browser.

The program runs headless with --admin over a folder whose selected.txt names two packages that
are not there. The page lists both with their count; Drop removes one from selected.txt; a
package that appears comes up published and leaves the list. Usage:
  browser_missing_test.py --exe build/<preset>/bin/tovimo-widgets --scenario missing
Runs under /usr/bin/python3 for Debian's python3-selenium; skipped (status 77) only where chromium
cannot start.
"""

from __future__ import annotations

import os
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, HERE)

import browser_test as bt  # noqa: E402
import cli_test as cli  # noqa: E402
import harness as h  # noqa: E402
import widgetgen as g  # noqa: E402


def run_missing(args, tmp: str) -> None:
    folder = os.path.join(tmp, "data")
    widgets = os.path.join(folder, "widgets")
    g.write(os.path.join(widgets, "alpha.zip"), g.plain_package("Alpha"))
    selection = os.path.join(folder, "selected.txt")
    with open(selection, "wb") as f:
        f.write(b"alpha.zip\r\nlate.zip\r\nsub\\gone.zip\r\n")

    program = bt.Program(args, tmp, folder, "program")
    driver = None
    try:
        base = f"http://127.0.0.1:{program.admin}"
        driver = bt.browser(os.path.join(tmp, "chromium"))
        page = bt.Page(driver, base, tmp)

        def shown() -> tuple[str, list[str], bool]:
            return driver.execute_script("""
                const s = document.getElementById('missing');
                return [document.getElementById('missing-count').textContent,
                        Array.from(s.querySelectorAll('li code')).map(c => c.textContent),
                        s.hidden];""")

        bt.sign_in(page, base, program.token)
        bt.wait_for("both missing lines listed",
                    lambda: shown() == ["2", ["late.zip", "sub\\gone.zip"], False])

        # Drop one: gone from the file at once, and from the page.
        buttons = page.all("#missing-lines button")
        h.check(len(buttons) == 2, f"{len(buttons)} Drop buttons")
        buttons[1].click()
        bt.wait_for("the dropped line gone from the page",
                    lambda: shown() == ["1", ["late.zip"], False])
        with open(selection, "rb") as f:
            got = f.read()
        h.check(got == b"alpha.zip\r\nlate.zip\r\n", f"selected.txt after Drop: {got!r}")

        # The package arrives: the page's list empties and hides, the package is published.
        g.write(os.path.join(widgets, "late.zip"), g.plain_package("Late"))
        page.find("#refresh").click()
        bt.wait_for("the missing list emptied", lambda: shown() == ["0", [], True])
        program.app.wait_list(program.port, ["Alpha", "Late"])
        severe = page.severe_console()
        h.check(severe == [], "console errors:\n" + "\n".join(severe))
        print("missing: the page listed the lines that match no package with their count, "
              "Drop removed one from selected.txt, and a package that came was published")
    finally:
        if driver is not None:
            driver.quit()
        program.stop()


SCENARIOS = {"missing": run_missing}


def main() -> None:
    cli.SCENARIOS = SCENARIOS
    cli.main()


if __name__ == "__main__":
    main()
