#!/usr/bin/env python3
"""The peer a user might write instead: catalogues a widgets folder with zipfile and PIL.

  py_catalogue.py WIDGETS_DIR

Reads every package the way the program does (config entry with the shortest folder, the three
texts, the icon named by ThumbIcon/ListIcon/preIcon, or for an encrypted package the narrowest
PNG in a size window), decodes the icons fully, sorts by title and prints one RESULT line.
"""

import io
import os
import sys
import time
import xml.etree.ElementTree as ET
import zipfile

from PIL import Image

WINDOWS = ((80, 90, 65, 75), (90, 100, 73, 83), (101, 111, 82, 92), (110, 120, 90, 100))


def find_files(folder, out):
    try:
        entries = list(os.scandir(folder))
    except OSError:
        return
    for e in entries:
        try:
            if e.is_dir():
                find_files(e.path, out)
            elif e.is_file() and e.name.lower().endswith(".zip"):
                out.append(e.path)
        except OSError:
            pass


def split_name(name):
    cut = max(name.rfind("/"), name.rfind("\\"), name.rfind(":")) + 1
    return name[:cut], name[cut:]


def file_name_only(path):
    base = path[max(path.rfind("\\"), path.rfind(":")) + 1:]
    dot = base.rfind(".")
    return base if dot < 0 else base[:dot]


def load_icon(z, by_lower, name):
    info = by_lower.get(name.lower())
    if info is None:
        return None
    data = z.read(info)
    if not data:
        return None
    try:
        im = Image.open(io.BytesIO(data))
        im.load()
        return im
    except Exception:
        return None


def element_text(root, tag):
    child = root.find(tag)
    if child is None:
        return ""
    return (child.text or "").strip(" \t\r\n")


def strip_cdata(text):
    if text.startswith("<![CDATA["):
        text = text[9:]
    if text.find("]]>") == len(text) - 3 and len(text) >= 3:
        text = text[:-3]
    return text.strip()


def read_widget(path, rel):
    try:
        with zipfile.ZipFile(path) as z:
            infos = z.infolist()
            by_lower = {}
            for info in infos:
                by_lower.setdefault(info.filename.lower(), info)
            config, folder = None, None
            for info in infos:
                d, f = split_name(info.filename)
                if f in ("config.xml", "config.xml.spm") and (folder is None or len(d) < len(folder)):
                    config, folder = info, d
            if config is None:
                return None
            if config.filename.endswith(".spm"):
                best, best_w = None, 2**31 - 1
                for info in infos:
                    d, f = split_name(info.filename)
                    if d != folder or not f.lower().endswith(".png"):
                        continue
                    im = load_icon(z, by_lower, info.filename)
                    if im is None or im.width >= best_w:
                        continue
                    if any(a <= im.width <= b and c <= im.height <= e for a, b, c, e in WINDOWS):
                        best, best_w = info.filename, im.width
                icon = load_icon(z, by_lower, best) if best else None
                return (file_name_only(rel), "", "(encrypted)", icon)
            root = ET.fromstring(z.read(config))
            if root.tag != "widget":
                return None
            title = strip_cdata(element_text(root, "widgetname"))
            version = element_text(root, "ver")
            description = strip_cdata(element_text(root, "description"))
            icon = None
            try:
                name = (element_text(root, "ThumbIcon") or element_text(root, "ListIcon")
                        or element_text(root, "preIcon"))
                if name.startswith("./") or name.startswith(".\\"):
                    name = name[2:]
                if name:
                    icon = load_icon(z, by_lower, (folder + name).replace("\\", "/"))
            except Exception:
                pass
            return (title, version, description, icon)
    except Exception:
        return None


def title_key(row):
    title = row[1][0] if row[1] else ""
    return title.encode().upper()


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    widgets = argv[1].rstrip("/") + "/"
    start = time.perf_counter()
    files = []
    find_files(widgets, files)
    rows = [(f[len(widgets):].replace("/", "\\"), None) for f in files]
    rows = [(rel, read_widget(f, rel)) for f, (rel, _) in zip(files, rows)]
    rows.sort(key=title_key)
    seconds = time.perf_counter() - start
    titled = sum(1 for _, r in rows if r and r[0])
    icons = sum(1 for _, r in rows if r and r[3] is not None)
    print(f"RESULT packages={len(rows)} seconds={seconds:.4f} titled={titled} icons={icons}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
