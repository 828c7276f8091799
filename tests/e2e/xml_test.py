#!/usr/bin/env python3
"""End-to-end: config documents that are not well-formed XML, through the real executable.

A package whose config.xml is not well-formed reads as failed: it is still listed (its row keeps
its file name and check state), but without a title, so the widget list shows the name taken
from its file. A good package beside it keeps its title; internal entities are expanded and an
external entity is never read.

Usage: xml_test.py --exe build/<preset>/bin/tovimo-widgets --scenario not_well_formed [--keep]
"""

from __future__ import annotations

import io
import os
import sys
import time
import urllib.parse
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

import harness as h  # noqa: E402
import widgetgen as g  # noqa: E402

TITLE = "<widgetname>Broken Title</widgetname>"


def package(config: bytes) -> bytes:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("config.xml", config)
    return buf.getvalue()


def doc(body: str, head: str = "") -> bytes:
    return (head + "<widget>" + body + "<ver>9</ver><description>D</description></widget>").encode()


def laughs() -> bytes:
    """Ten levels of ten references: a billion "lol"s, if it were expanded."""
    decl = ['<!ENTITY l0 "lol">'] + [
        f'<!ENTITY l{i} "{f"&l{i - 1};" * 10}">' for i in range(1, 11)]
    return doc(TITLE + "<ver>&l10;</ver>", "<!DOCTYPE widget [" + "".join(decl) + "]>")


def lone_surrogate() -> bytes:
    text = "<widget>" + TITLE + "<ver>1</ver></widget>"
    cut = text.index("Title")
    return (b"\xff\xfe" + text[:cut].encode("utf-16-le") + b"\x00\xd8" +
            text[cut:].encode("utf-16-le"))


# file name -> config document that is not well-formed, each with a title it must not show
BROKEN = {
    "bad-amp.zip": doc("<widgetname>Broken & Title</widgetname>"),
    "bad-attr-amp.zip": doc(TITLE.replace("<widgetname>", '<widgetname a="x & y">')),
    "bad-undeclared.zip": doc("<widgetname>Broken &nbsp; Title</widgetname>"),
    "bad-cdata-end.zip": doc("<widgetname>Broken ]]> Title</widgetname>"),
    "bad-attr-lt.zip": doc(TITLE.replace("<widgetname>", '<widgetname a="x<y">')),
    "bad-dup-attr.zip": doc(TITLE.replace("<widgetname>", '<widgetname a="1" a="2">')),
    "bad-text-before.zip": b"junk" + doc(TITLE),
    "bad-text-after.zip": doc(TITLE) + b"junk",
    "bad-control.zip": doc("<widgetname>Broken \x01 Title</widgetname>"),
    "bad-comment.zip": doc("<!-- a -- b -->" + TITLE),
    "bad-late-decl.zip": b" " + doc(TITLE, '<?xml version="1.0"?>'),
    "bad-late-doctype.zip": doc(TITLE) + b"<!DOCTYPE widget>",
    "bad-nul.zip": doc(TITLE).replace(b"<ver>", b"\x00<ver>"),
    "bad-surrogate.zip": lone_surrogate(),
    "bad-laughs.zip": laughs(),
}


def prepare_not_well_formed(folder: str, args) -> None:
    widgets = os.path.join(folder, "widgets")
    secret = os.path.join(folder, "secret.txt")
    with open(secret, "w") as f:
        f.write("Secret")
    packages = {
        "good.zip": g.plain_package("Good Widget", "2.5", "Fine"),
        "entity.zip": package(doc(
            "<widgetname>&t; Title</widgetname>", '<!DOCTYPE widget [<!ENTITY t "Entity">]>')),
        "external.zip": package(doc(
            "<widgetname>Ext&x;</widgetname>",
            f'<!DOCTYPE widget [<!ENTITY x SYSTEM "{secret}">]>')),
    }
    for name, config in BROKEN.items():
        packages[name] = package(config)
    for name, data in packages.items():
        g.write(os.path.join(widgets, name), data)
    with open(os.path.join(folder, "selected.txt"), "wb") as f:
        f.write(b"".join(name.encode() + b"\r\n" for name in packages))


def run_not_well_formed(folder: str, args) -> None:
    names = sorted(os.listdir(os.path.join(folder, "widgets")))
    expected = {name: h.safe_name(h.file_name_only(name.encode())) for name in BROKEN}
    expected.update({"good.zip": "Good_Widget", "entity.zip": "Entity_Title",
                     "external.zip": "Ext"})
    app = h.App(folder)
    started = time.monotonic()
    app.start()
    try:
        app.wait_listening()
        app.wait_list(lambda d: len(h.parse_list(d)) == len(names), bound=60)
        scanned = time.monotonic() - started
        # Rows are listed while the scan still reads them, and renumbered by the sort at its
        # end: check again until the list has settled.
        deadline = time.monotonic() + 30
        while True:
            problems = check_list(folder, app.fetch_list(), names, expected)
            if not problems or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        h.check(not problems, "config documents:\n" + "\n".join(problems))
        print(f"{len(BROKEN)} packages with configs that are not well-formed listed without "
              f"titles beside 3 good ones; scan in {scanned:.1f} s")
    finally:
        app.kill()


def check_list(folder: str, doc_: bytes, names: list[str], expected: dict[str, str]) -> list[str]:
    """What is wrong with the list: a row missing, a title, a size or a download."""
    entries = {e["id"]: e for e in h.parse_list(doc_)}
    problems = []
    for name in names:
        e = entries.get(h.safe_name(h.file_name_only(name.encode())))
        if e is None:
            problems.append(f"{name}: not listed")
            continue
        if e["title"] != expected[name]:
            problems.append(f"{name}: title {e['title']!r}, expected {expected[name]!r}")
        with open(os.path.join(folder, "widgets", name), "rb") as f:
            data = f.read()
        if e["size"] != len(data):
            problems.append(f"{name}: size {e['size']}, file {len(data)}")
        status, _, body = h.http_get(urllib.parse.urlsplit(e["download"]).path)
        if status != 200 or body != data:
            problems.append(f"{name}: download {status}, {len(body)} bytes")
    return problems


SCENARIOS = {"not_well_formed": (prepare_not_well_formed, run_not_well_formed)}

if __name__ == "__main__":
    h.main(SCENARIOS)
