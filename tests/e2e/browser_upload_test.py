#!/usr/bin/python3
"""Packages added and removed from the admin page in a real browser (Debian's chromium, driven
by python3-selenium, headless).

The browser signs in, picks two files with the page's file picker into a sub-folder (one a
package, one not), follows each file's progress bar and result, then removes the package with
its row's Remove button and the question that names it. Usage:
  browser_upload_test.py --exe build/<preset>/bin/tovimo-widgets --scenario upload --build-dir DIR
Runs under /usr/bin/python3 (see browser_test.py). Skipped (77) only where chromium cannot start.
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


def run_upload(args, tmp: str) -> None:
    folder = os.path.join(tmp, "data")
    widgets = os.path.join(folder, "widgets")
    g.write(os.path.join(widgets, "alpha.zip"), g.plain_package("Alpha"))
    # Large enough that the upload reports progress on its way; stored, so it stays that large.
    gamma = os.path.join(tmp, "picked", "gamma.zip")
    g.write(gamma, g._zip_bytes([("config.xml", g.config_xml("Gamma", "3.1")),
                                 ("noise.bin", os.urandom(4 << 20))], method=0))
    notes = os.path.join(tmp, "picked", "notes.zip")
    g.write(notes, b"just some text, not an archive\n")
    shots = bt.shots_dir(args, tmp)

    program = bt.Program(args, tmp, folder, "program")
    driver = None
    try:
        base = f"http://127.0.0.1:{program.admin}"
        driver = bt.browser(os.path.join(tmp, "chromium"))
        page = bt.Page(driver, base, shots, "upload-")
        bt.sign_in(page, base, program.token)
        bt.wait_for("the package listed", lambda: list(page.rows()) == ["alpha.zip"])

        # Picked with the file picker into a sub-folder: each file gets a line with its own
        # progress bar and result; the refusal says why beside the file.
        page.find("#upload-folder").send_keys("games")
        page.find("#upload-files").send_keys(gamma + "\n" + notes)
        line = {name: f'#upload-results li[data-name="{name}"]' for name in ("gamma.zip",
                                                                             "notes.zip")}
        bt.wait_for("a line per file", lambda: all(page.all(css) for css in line.values()))
        h.check(all(page.all(css + " progress") for css in line.values()),
                "a file without its progress bar")
        bt.wait_for("gamma added", lambda: page.find(line["gamma.zip"]).get_attribute(
            "data-state") == "added")
        bar = page.find(line["gamma.zip"] + " progress")
        h.check(bar.get_attribute("value") == bar.get_attribute("max") ==
                str(os.path.getsize(gamma)), "the progress bar did not reach the file's size")
        h.check("Added: Gamma" in page.find(line["gamma.zip"]).text,
                f"gamma's result: {page.find(line['gamma.zip']).text!r}")
        bt.wait_for("notes refused", lambda: page.find(line["notes.zip"]).get_attribute(
            "data-state") == "refused")
        refusal = page.find(line["notes.zip"] + " .upload-status")
        h.check("not a ZIP archive" in refusal.text and refusal.get_attribute("role") == "alert",
                f"the refusal beside the file: {refusal.text!r}")
        page.shot("1-picked")
        rows = bt.wait_for("gamma in the list",
                           lambda: (lambda r: r if "games/gamma.zip" in r else None)(page.rows()))
        h.check(rows["games/gamma.zip"]["title"] == "Gamma" and
                rows["games/gamma.zip"]["version"] == "3.1" and "notes.zip" not in rows and
                "games/notes.zip" not in rows, f"rows after the uploads: {rows}")
        h.check(os.path.isfile(os.path.join(widgets, "games", "gamma.zip")) and
                not os.path.exists(os.path.join(widgets, "games", "notes.zip")),
                "the files below the widgets folder")

        # Removal asks first, naming the package; Cancel keeps it.
        remove = 'tr[data-path="games/gamma.zip"] button.remove'
        page.find(remove).click()
        dialog = page.find("#remove-dialog")
        bt.wait_for("the question", lambda: dialog.is_displayed())
        question = page.text("remove-question")
        h.check("Gamma" in question and "games/gamma.zip" in question,
                f"the question does not name the package: {question!r}")
        page.shot("2-remove-question")
        page.find("#remove-cancel").click()
        bt.wait_for("the question closed", lambda: not dialog.is_displayed())
        h.check(os.path.isfile(os.path.join(widgets, "games", "gamma.zip")), "Cancel removed it")
        page.find(remove).click()
        bt.wait_for("the question again", lambda: dialog.is_displayed())
        page.find("#remove-confirm").click()
        bt.wait_for("the row gone", lambda: list(page.rows()) == ["alpha.zip"])
        h.check(not os.path.exists(os.path.join(widgets, "games", "gamma.zip")), "still there")
        removed = [os.path.join(b, f) for b, _, fs in os.walk(os.path.join(folder, "removed"))
                   for f in fs]
        h.check(len(removed) == 1 and removed[0].endswith("/games/gamma.zip"),
                f"in the removed folder: {removed}")
        h.check("Removed games/gamma.zip" in page.text("action-note"),
                f"the note: {page.text('action-note')!r}")
        page.shot("3-removed")
        h.check(page.severe_console() == [] or all(
            "422" in m for m in page.severe_console()),
            "console errors:\n" + "\n".join(page.severe_console()))
    finally:
        if driver is not None:
            driver.quit()
        program.stop()
    print("upload: picked with progress, refusal beside the file, removed after the question")


SCENARIOS = {"upload": run_upload}


def main() -> None:
    cli.SCENARIOS = SCENARIOS
    cli.main()


if __name__ == "__main__":
    main()
