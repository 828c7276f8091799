#!/usr/bin/env python3
"""Generates the benchmark folders of widget packages (standard library only).

  gen_widgets.py scan  OUT COUNT   OUT/widgets/ with COUNT packages in nested folders:
                                   plain ones with a 100x80 PNG icon, every fifth one encrypted
                                   with three candidate PNGs, and a few broken ones.
  gen_widgets.py serve OUT ROWS    OUT/widgets/ with ROWS plain packages, small.zip (5 KB) and
                                   big.zip (200 MB, stored), for the serving runs.

The output is deterministic for a given COUNT, so figures of different runs see the same bytes.
A stamp file records what was made; a second call with the same arguments does nothing.
"""

import os
import random
import shutil
import struct
import sys
import zipfile
import zlib

GENERATOR_VERSION = "3"

WORDS = (
    "weather clock news radio stocks photo frame calendar notes sports traffic music "
    "horoscope recipe quiz chess tetris solitaire currency moon tide pollen quote joke "
    "podcast lottery translate timer alarm map cinema football basket garden"
).split()


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def make_png(width, height, seed):
    """An RGBA picture with gradients, a disc and some speckle: smooth like a real icon."""
    rnd = random.Random(seed)
    r0, g0, b0 = rnd.randrange(256), rnd.randrange(256), rnd.randrange(256)
    cx, cy, rad = width // 2, height // 2, min(width, height) // 3
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # filter: none
        for x in range(width):
            inside = (x - cx) * (x - cx) + (y - cy) * (y - cy) <= rad * rad
            if inside:
                px = (255 - r0, 255 - g0, (b0 + x) & 255, 255)
            else:
                px = ((r0 + x * 2) & 255, (g0 + y * 3) & 255, b0, 200 if (x + y) % 7 else 255)
            if rnd.random() < 0.04:
                px = (rnd.randrange(256), rnd.randrange(256), rnd.randrange(256), 255)
            rows.extend(px)
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) +
            png_chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + png_chunk(b"IEND", b""))


class Pictures:
    """A few variants per size, reused: decoding cost is what matters, not uniqueness."""

    def __init__(self):
        self.cache = {}

    def get(self, width, height, index):
        key = (width, height, index % 16)
        if key not in self.cache:
            self.cache[key] = make_png(width, height, hash(key) & 0xFFFF)
        return self.cache[key]


def filler_text(rnd, size):
    words = []
    n = 0
    while n < size:
        w = rnd.choice(WORDS)
        words.append(w)
        n += len(w) + 1
    return " ".join(words)[:size]


def config_xml(title, version, description, icon):
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<widget>\n'
            f"  <widgetname>{title}</widgetname>\n  <ver>{version}</ver>\n"
            f"  <description>\n    <![CDATA[{description}]]>\n  </description>\n"
            f"  <ThumbIcon>{icon}</ThumbIcon>\n  <ListIcon>list.png</ListIcon>\n"
            f"  <preIcon></preIcon>\n</widget>\n").encode()


def write_zip(path, entries):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data, method in entries:
            z.writestr(zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0)), data, compress_type=method)


def plain_package(path, i, rnd, pics):
    title = f"{rnd.choice(WORDS).title()} {rnd.choice(WORDS)} {i:05d}"
    desc = f"A {rnd.choice(WORDS)} widget for the {rnd.choice(WORDS)} screen, number {i}."
    folder = "w/" if i % 3 == 0 else ""
    write_zip(path, [
        (folder + "config.xml", config_xml(title, f"1.{i % 10}.{i}", desc, "./icon.png"),
         zipfile.ZIP_DEFLATED),
        (folder + "icon.png", pics.get(100, 80, i), zipfile.ZIP_DEFLATED),
        (folder + "index.html", filler_text(rnd, 1500).encode(), zipfile.ZIP_DEFLATED),
        (folder + "main.js", filler_text(rnd, 2500).encode(), zipfile.ZIP_DEFLATED),
    ])


def encrypted_package(path, i, rnd, pics):
    # Three candidates, each in a size window; the narrowest (85x70) wins.
    write_zip(path, [
        ("config.xml.spm", rnd.randbytes(900), zipfile.ZIP_STORED),
        ("large.png", pics.get(115, 95, i), zipfile.ZIP_DEFLATED),
        ("medium.png", pics.get(95, 78, i), zipfile.ZIP_DEFLATED),
        ("small.png", pics.get(85, 70, i), zipfile.ZIP_DEFLATED),
        ("index.html.spm", rnd.randbytes(1500), zipfile.ZIP_STORED),
    ])


def broken_package(path, i, rnd, pics):
    kind = (i // 97) % 4
    if kind == 0:  # not an archive at all
        with open(path, "wb") as f:
            f.write(filler_text(rnd, 800).encode())
    elif kind == 1:  # cut short: no central directory
        plain_package(path, i, rnd, pics)
        with open(path, "r+b") as f:
            f.truncate(os.path.getsize(path) // 2)
    elif kind == 2:  # no config entry
        write_zip(path, [("readme.txt", b"nothing here", zipfile.ZIP_DEFLATED)])
    else:  # config that is not XML
        write_zip(path, [("config.xml", b"<widget><widgetname>broken", zipfile.ZIP_DEFLATED),
                         ("icon.png", pics.get(100, 80, i), zipfile.ZIP_DEFLATED)])


def package_path(widgets, i):
    group = i // 100
    sub = os.path.join(widgets, f"group{group:03d}")
    if group % 4 == 3:
        sub = os.path.join(sub, "more")
    os.makedirs(sub, exist_ok=True)
    return os.path.join(sub, f"widget-{i:05d}.zip")


def stamp_matches(out, what):
    try:
        with open(os.path.join(out, "stamp.txt")) as f:
            return f.read() == what
    except OSError:
        return False


def fill_scan(widgets, count, rnd, pics):
    for i in range(count):
        path = package_path(widgets, i)
        if i % 97 == 13:
            broken_package(path, i, rnd, pics)
        elif i % 5 == 4:
            encrypted_package(path, i, rnd, pics)
        else:
            plain_package(path, i, rnd, pics)


def fill_serve(widgets, rows, rnd, pics):
    for i in range(rows):
        plain_package(package_path(widgets, i), i, rnd, pics)
    # A 5 KB package: a small plain one padded with a stored entry to 5120 bytes.
    small = os.path.join(widgets, "small.zip")
    cfg = config_xml("Small", "1.0", "small", "")
    write_zip(small, [("config.xml", cfg, zipfile.ZIP_STORED), ("pad.bin", b"", zipfile.ZIP_STORED)])
    pad = rnd.randbytes(max(5120 - os.path.getsize(small), 0))
    write_zip(small, [("config.xml", cfg, zipfile.ZIP_STORED), ("pad.bin", pad, zipfile.ZIP_STORED)])
    # A 200 MB package: stored, incompressible, written in pieces.
    big = os.path.join(widgets, "big.zip")
    with zipfile.ZipFile(big, "w", zipfile.ZIP_STORED, allowZip64=True) as z:
        z.writestr("config.xml", config_xml("Big", "1.0", "big", ""))
        total = 200 * 1024 * 1024 - 4096
        with z.open(zipfile.ZipInfo("payload.bin", (2024, 1, 1, 0, 0, 0)), "w",
                    force_zip64=False) as f:
            piece = rnd.randbytes(1 << 20)
            left = total
            while left > 0:
                n = min(left, len(piece))
                f.write(piece[:n])
                left -= n


def generate(kind, out, n):
    what = f"{GENERATOR_VERSION} {kind} {n}\n"
    if stamp_matches(out, what):
        return
    shutil.rmtree(out, ignore_errors=True)
    widgets = os.path.join(out, "widgets")
    os.makedirs(widgets)
    (fill_scan if kind == "scan" else fill_serve)(widgets, n, random.Random(n), Pictures())
    with open(os.path.join(out, "stamp.txt"), "w") as f:
        f.write(what)


def main(argv):
    if len(argv) != 4 or argv[1] not in ("scan", "serve"):
        sys.stderr.write(__doc__)
        return 2
    generate(argv[1], argv[2], int(argv[3]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
