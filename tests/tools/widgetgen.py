"""Widget package generator for tests and benchmarks (standard library only).

Plain packages carry a config.xml and PNG icons, encrypted ones a config.xml.spm and candidate
PNGs. `RawZip` writes archives byte by byte so that broken and hostile ones (lying sizes,
unknown methods, overlapping entries, zip bombs) can be made at test time without stored blobs.
"""

from __future__ import annotations

import io
import os
import random
import struct
import zipfile
import zlib
from dataclasses import dataclass, field
from typing import Iterable, Optional, Sequence

MIB = 1 << 20

# --- pictures ---------------------------------------------------------------------------------


def _png_chunk(kind: bytes, data: bytes) -> bytes:
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def png(width: int, height: int, rgb: tuple[int, int, int] = (40, 120, 200)) -> bytes:
    """A real, decodable RGB PNG of the given size, filled with one colour."""
    row = b"\x00" + bytes(rgb) * width
    raw = row * height
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _png_chunk(b"IHDR", ihdr) +
            _png_chunk(b"IDAT", zlib.compress(raw, 9 if len(raw) < MIB else 1)) +
            _png_chunk(b"IEND", b""))


def png_claiming(width: int, height: int) -> bytes:
    """A PNG whose header claims `width` x `height` while its data holds a few bytes only."""
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _png_chunk(b"IHDR", ihdr) +
            _png_chunk(b"IDAT", zlib.compress(b"\x00" * 64)) + _png_chunk(b"IEND", b""))


def bmp(width: int, height: int) -> bytes:
    """A 24-bit BMP of one colour."""
    stride = (width * 3 + 3) & ~3
    pixels = (b"\x10\x80\xf0" * width + b"\x00" * (stride - width * 3)) * height
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return header + info + pixels


# --- config documents -------------------------------------------------------------------------


def _xml_text(text: str) -> str:
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def config_xml(title: Optional[str] = None, version: Optional[str] = None,
               description: Optional[str] = None, thumb: Optional[str] = None,
               list_icon: Optional[str] = None, pre_icon: Optional[str] = None,
               encoding: str = "utf-8", root: str = "widget", bom: bool = False,
               cdata_description: bool = True) -> bytes:
    """A config document. `encoding` is a Python codec name; the declaration names it too."""
    declared = {"utf-8": "UTF-8", "utf-16-le": "UTF-16", "utf-16-be": "UTF-16",
                "latin-1": "ISO-8859-1"}.get(encoding, encoding.upper())
    parts = [f'<?xml version="1.0" encoding="{declared}"?>\n<{root}>\n']
    if title is not None:
        parts.append(f"  <widgetname>{_xml_text(title)}</widgetname>\n")
    if version is not None:
        parts.append(f"  <ver>{_xml_text(version)}</ver>\n")
    if description is not None:
        body = (f"<![CDATA[{description}]]>" if cdata_description and "]]>" not in description
                else _xml_text(description))
        parts.append(f"  <description>\n    {body}\n  </description>\n")
    for tag, value in (("ThumbIcon", thumb), ("ListIcon", list_icon), ("preIcon", pre_icon)):
        if value is not None:
            parts.append(f"  <{tag}>{_xml_text(value)}</{tag}>\n")
    parts.append(f"</{root}>\n")
    text = "".join(parts)
    prefix = b""
    if bom:
        prefix = {"utf-8": b"\xef\xbb\xbf", "utf-16-le": b"\xff\xfe",
                  "utf-16-be": b"\xfe\xff"}.get(encoding, b"")
    return prefix + text.encode(encoding)


def nested_xml(depth: int, title: str = "Deep") -> bytes:
    """A well-formed "widget" document whose description holds `depth` nested elements."""
    return (b'<?xml version="1.0"?>\n<widget><widgetname>' + title.encode() +
            b"</widgetname><description>" + b"<a>" * depth + b"x" + b"</a>" * depth +
            b"</description></widget>\n")


def entity_bomb_xml(levels: int = 10) -> bytes:
    """The "billion laughs": internal entities that would grow tenfold per level if expanded."""
    lines = [b'<?xml version="1.0"?>', b"<!DOCTYPE widget [", b'  <!ENTITY e0 "lol">']
    for i in range(1, levels):
        lines.append(b"  <!ENTITY e%d \"" % i + (b"&e%d;" % (i - 1)) * 10 + b'">')
    lines += [b"]>", b"<widget><widgetname>&e%d;</widgetname></widget>" % (levels - 1), b""]
    return b"\n".join(lines)


# --- ordinary packages (written with zipfile, as common tools write them) -----------------------


def _zip_bytes(entries: Sequence[tuple[str, bytes]], method: int = zipfile.ZIP_DEFLATED) -> bytes:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=method) as archive:
        for name, data in entries:
            archive.writestr(zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0)), data,
                             compress_type=method)
    return buf.getvalue()


def plain_package(title: Optional[str], version: str = "1.0", description: str = "",
                  icon: Optional[tuple[int, int]] = (64, 64), folder: str = "",
                  extra: Sequence[tuple[str, bytes]] = (), **config) -> bytes:
    """A package with `folder`config.xml and, when `icon` is given, `folder`icon.png."""
    entries = []
    if icon is not None:
        config.setdefault("thumb", "icon.png")
        entries.append((folder + "icon.png", png(*icon)))
    entries.insert(0, (folder + "config.xml",
                       config_xml(title, version, description, **config)))
    entries.extend(extra)
    return _zip_bytes(entries)


def encrypted_package(candidates: Iterable[tuple[int, int]] = ((85, 70), (115, 95)),
                      folder: str = "", spm_size: int = 512) -> bytes:
    """A package with `folder`config.xml.spm (opaque bytes) and candidate PNGs of these sizes."""
    rng = random.Random(spm_size)
    entries = [(folder + "config.xml.spm", bytes(rng.getrandbits(8) for _ in range(spm_size)))]
    for i, (w, h) in enumerate(candidates):
        entries.append((f"{folder}icon{i}_{w}x{h}.png", png(w, h, (i * 40 % 256, 90, 30))))
    return _zip_bytes(entries)


def write(path: str | os.PathLike, data: bytes) -> int:
    """Writes `data` to `path`, creating folders; returns the size."""
    os.makedirs(os.path.dirname(os.fspath(path)) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return len(data)


def generate_library(folder: str | os.PathLike, count: int, seed: int = 1,
                     nested_every: int = 5, encrypted_every: int = 17) -> list[tuple[str, str]]:
    """Writes `count` valid packages below `folder` (some in sub-folders, some encrypted).

    Returns (path relative to `folder` with "/" separators, expected title) in writing order.
    Titles are distinct, so the title order of a catalogue is fully determined.
    """
    rng = random.Random(seed)
    words = ["Clock", "Weather", "News", "Chess", "Radio", "Stocks", "Notes", "Photo", "Timer",
             "Calendar", "Traffic", "Sports", "Quotes", "Moon", "Tide", "Music"]
    made = []
    for i in range(count):
        sub = f"group{i % 7}/" if nested_every and i % nested_every == 0 else ""
        if encrypted_every and i % encrypted_every == encrypted_every - 1:
            name = f"{sub}secret-{i:05d}.zip"
            write(os.path.join(folder, name), encrypted_package(((85 + i % 5, 70),)))
            made.append((name, f"secret-{i:05d}"))
            continue
        title = f"{rng.choice(words)} {i:05d}"
        name = f"{sub}w{i:05d}.zip"
        write(os.path.join(folder, name),
              plain_package(title, f"1.{i % 10}", f"Widget number {i}", icon=(48, 48)))
        made.append((name, title))
    return made


# --- archives written byte by byte ------------------------------------------------------------

METHOD_STORED = 0
METHOD_DEFLATE = 8


def deflate_raw(data: bytes, level: int = 9) -> bytes:
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


_zero_streams: dict[int, tuple[bytes, int]] = {}


def deflated_zeros(mib: int) -> tuple[bytes, int]:
    """A raw deflate stream of `mib` MiB of zero bytes and its CRC-32, made in well under a second.

    One MiB is compressed up to a full flush, which makes the segment independent of what came
    before it, so copies of it can simply be concatenated; an empty final block ends the stream.
    """
    if mib not in _zero_streams:
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        segment = c.compress(bytes(MIB)) + c.flush(zlib.Z_FULL_FLUSH)
        final = zlib.compressobj(9, zlib.DEFLATED, -15).flush()
        crc = 0
        block = bytes(16 * MIB)
        for _ in range(mib // 16):
            crc = zlib.crc32(block, crc)
        crc = zlib.crc32(bytes((mib % 16) * MIB), crc)
        _zero_streams[mib] = (segment * mib + final, crc & 0xFFFFFFFF)
    return _zero_streams[mib]


@dataclass
class RawEntry:
    name: bytes
    payload: bytes  # the bytes stored after the local header, compressed or not
    method: int
    crc: int
    size: int  # uncompressed size claimed
    csize: int  # compressed size claimed
    flags: int = 0
    local_name: Optional[bytes] = None
    same_data_as: Optional[int] = None  # central entry pointing at an earlier local header
    extra: bytes = b""  # extra field, in both headers


@dataclass
class RawZip:
    """An archive assembled from local headers, a central directory and an end record."""

    entries: list[RawEntry] = field(default_factory=list)
    comment: bytes = b""

    def add(self, name: str | bytes, data: bytes = b"", method: int = METHOD_DEFLATE,
            payload: Optional[bytes] = None, crc: Optional[int] = None,
            size: Optional[int] = None, csize: Optional[int] = None, flags: int = 0,
            local_name: Optional[bytes] = None, extra: bytes = b"") -> "RawZip":
        bname = name.encode("utf-8") if isinstance(name, str) else name
        if payload is None:
            payload = deflate_raw(data) if method == METHOD_DEFLATE else data
        self.entries.append(RawEntry(
            bname, payload, method,
            (zlib.crc32(data) & 0xFFFFFFFF) if crc is None else crc,
            len(data) if size is None else size,
            len(payload) if csize is None else csize, flags, local_name, extra=extra))
        return self

    def add_alias(self, name: str | bytes, of: int) -> "RawZip":
        """A central directory entry that shares the local header and data of entry `of`."""
        bname = name.encode("utf-8") if isinstance(name, str) else name
        base = self.entries[of]
        self.entries.append(RawEntry(bname, b"", base.method, base.crc, base.size, base.csize,
                                     base.flags, same_data_as=of))
        return self

    def build(self) -> bytes:
        out = bytearray()
        offsets: list[int] = []
        for e in self.entries:
            if e.same_data_as is not None:
                offsets.append(offsets[e.same_data_as])
                continue
            offsets.append(len(out))
            lname = e.name if e.local_name is None else e.local_name
            out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, e.flags, e.method, 0, 0x5821,
                               e.crc, e.csize & 0xFFFFFFFF, e.size & 0xFFFFFFFF, len(lname),
                               len(e.extra))
            out += lname + e.extra + e.payload
        cd_start = len(out)
        for e, off in zip(self.entries, offsets):
            out += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 20, e.flags, e.method,
                               0, 0x5821, e.crc, e.csize & 0xFFFFFFFF, e.size & 0xFFFFFFFF,
                               len(e.name), len(e.extra), 0, 0, 0, 0o100644 << 16, off)
            out += e.name + e.extra
        cd_size = len(out) - cd_start
        count = len(self.entries)
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count & 0xFFFF, count & 0xFFFF,
                           cd_size, cd_start, len(self.comment)) + self.comment
        return bytes(out)


# --- hostile packages -------------------------------------------------------------------------


@dataclass
class Hostile:
    """One generated file below the widgets folder and what the catalogue must make of it."""

    rel: str  # path below the widgets folder, "/" between folders
    kind: str  # short description for reports
    title: Optional[str]  # exact expected title; None when the package must read as failed
    row: bool = True  # False: not a package row (not reachable or not a ".zip")
    either: Sequence[Optional[str]] = ()  # other acceptable titles (choices left open)
    size: Optional[int] = None


def _bomb(config_name: str, mib: int, extra: Sequence[tuple[str, bytes]] = ()) -> bytes:
    stream, crc = deflated_zeros(mib)
    z = RawZip()
    z.add(config_name, payload=stream, crc=crc, size=mib * MIB, csize=len(stream))
    for name, data in extra:
        z.add(name, data)
    return z.build()


def _good_config(title: str, **kw) -> bytes:
    return config_xml(title, "1.0", "ok", **kw)


def hostile_folder(root: str | os.PathLike, seed: int = 7, filler: int = 200) -> list[Hostile]:
    """Writes a widgets folder full of bad packages mixed with good ones below `root`.

    Returns what each file is expected to become. Items whose outcome the program may choose
    carry the acceptable titles in `either`. Special file system objects (a link cycle, a
    dangling link, a 4 GiB sparse file, a folder named like a package) are made here as well;
    making a folder unreadable is left to the caller, which knows its privileges.
    """
    rng = random.Random(seed)
    root = os.fspath(root)
    items: list[Hostile] = []

    def put(rel: str, data: bytes, kind: str, title: Optional[str], **kw) -> None:
        write(os.path.join(root, rel), data)
        items.append(Hostile(rel, kind, title, size=len(data), **kw))

    good = plain_package("Good Alpha", "2.0", "fine", icon=(64, 64))

    # good ones, some nested and some with odd but valid names
    put("good/alpha.zip", good, "good plain", "Good Alpha")
    put("good/deeper/still/beta.ZIP", plain_package("Good Beta", icon=(32, 32)), "good nested",
        "Good Beta")
    put("good/enc-pack.zip", encrypted_package(((95, 78), (85, 70))), "good encrypted",
        "enc-pack")
    put("good/Café ünïcode.zip", plain_package("Café Ünïcode", icon=None), "good non-ASCII",
        "Café Ünïcode")
    put("good/back\\slash.zip", plain_package("Back Slash"), "good backslash in file name",
        "Back Slash")
    put("good/.hidden.zip", plain_package("Hidden One"), "good hidden file", "Hidden One")
    put("good/utf16le.zip", _zip_bytes([("config.xml", config_xml(
        "Zwölf Ü16", "1", "d", encoding="utf-16-le", bom=True))]), "UTF-16 LE config",
        "Zwölf Ü16")
    put("good/utf16be.zip", _zip_bytes([("config.xml", config_xml(
        "Zwölf Ü16be", "1", "d", encoding="utf-16-be", bom=True))]), "UTF-16 BE config",
        "Zwölf Ü16be")
    # Latin-1 is beyond what must be decoded: decoded right, or read as failed, or kept as bytes
    put("good/latin1.zip", _zip_bytes([("config.xml", config_xml(
        "Café Latin", "1", "d", encoding="latin-1"))]), "Latin-1 config", "Café Latin",
        either=(None, "Caf\udce9 Latin"))
    put("good/deep-xml.zip", _zip_bytes([("config.xml", nested_xml(100000))]),
        "100000 nested elements", "Deep", either=(None,))
    # an expansion bomb is stopped: the document is refused (an older reader kept the reference)
    put("good/entities.zip", _zip_bytes([("config.xml", entity_bomb_xml())]),
        "entity expansion bomb", None, either=("", "&e9;"))
    put("good/icon-bomb.zip", RawZip().add("config.xml", _good_config("Icon Bomb", thumb="i.png"))
        .add("i.png", payload=deflated_zeros(1024)[0], crc=deflated_zeros(1024)[1],
             size=1024 * MIB, csize=len(deflated_zeros(1024)[0])).build(),
        "1 GiB icon entry", "Icon Bomb")
    put("good/huge-png.zip", plain_package("Huge Png", icon=None, thumb="h.png",
                                           extra=[("h.png", png_claiming(100000, 100000))]),
        "PNG claiming 100000x100000", "Huge Png")
    put("good/bmp-icon.zip", plain_package("Bmp Icon", icon=None, thumb="b",
                                           extra=[("b", bmp(40, 30))]), "BMP by magic", "Bmp Icon")
    put("good/wide-enc.zip", RawZip().add("config.xml.spm", b"x" * 64)
        .add("a.png", png_claiming(90, 70)).add("b.png", png(85, 70)).build(),
        "encrypted with undecodable candidate", "wide-enc")

    # zip bombs and other extraction failures: each reads as failed
    put("bomb/config-1gib.zip", _bomb("config.xml", 1024), "1 GiB config entry", None)
    put("bomb/config-3gib.zip", _bomb("config.xml", 3 * 1024), "3 GiB config entry", None)
    # each entry stays under the icon cap; only a budget for the whole package stops 32 GiB
    small, small_crc = deflated_zeros(16)
    overlap = RawZip().add("config.xml.spm", b"k" * 32).add(
        "c0.png", payload=small, crc=small_crc, size=16 * MIB, csize=len(small))
    for i in range(1, 2000):
        overlap.add_alias(f"c{i}.png", 1)
    put("bomb/overlap-2000.zip", overlap.build(), "2000 entries sharing a 16 MiB stream", None)
    stream, crc = deflated_zeros(1024)
    put("bomb/candidate.zip", RawZip().add("config.xml.spm", b"k")
        .add("c.png", payload=stream, crc=crc, size=1024 * MIB, csize=len(stream)).build(),
        "1 GiB encrypted candidate", None)
    lie = _good_config("Liar")
    put("bomb/claims-4g.zip", RawZip().add("config.xml", lie, size=0xFFFFFFFE).build(),
        "config claiming 4 GiB", None, either=("Liar",))
    put("bomb/claims-small.zip", RawZip().add("config.xml", lie, size=3).build(),
        "config claiming 3 bytes", None, either=("Liar",))
    zip64 = struct.pack("<HHQQ", 1, 16, 1 << 62, len(deflate_raw(lie)))
    put("bomb/zip64-claims-4eib.zip", RawZip().add("config.xml", lie, size=0xFFFFFFFF,
                                                   csize=0xFFFFFFFF, extra=zip64).build(),
        "zip64 config claiming 4 EiB", None, either=("Liar",))
    put("bomb/csize-past-end.zip", RawZip().add("config.xml", lie, csize=0x7FFFFFF0).build(),
        "compressed size past the end", None, either=("Liar",))
    put("bomb/crc.zip", RawZip().add("config.xml", lie, crc=0x12345678).build(), "bad CRC", None)
    for method, label in ((12, "bzip2"), (14, "lzma"), (93, "zstd"), (99, "aes"), (1, "shrink"),
                          (6, "implode"), (9, "deflate64"), (0xFFFF, "65535")):
        put(f"method/{label}.zip", RawZip().add("config.xml", lie, method=method,
                                                payload=deflate_raw(lie)).build(),
            f"unsupported method {method}", None)
    put("method/encrypted-flag.zip", RawZip().add("config.xml", lie, flags=1).build(),
        "traditional encryption flag", None)

    # archives that are not archives
    whole = plain_package("Cut Short", description="x" * 3000, icon=(120, 90))
    for i, cut in enumerate(sorted(rng.sample(range(1, len(whole) - 1), 40))):
        put(f"truncated/t{i:02d}.zip", whole[:cut], f"truncated at {cut}", None)
    for i in range(40):
        put(f"random/r{i:02d}.zip", bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 5000))),
            "random bytes", None)
    put("random/empty.zip", b"", "zero bytes", None)
    put("random/eocd-only.zip", RawZip().build(), "empty archive", None)
    put("random/eocd-lies.zip", struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 65535, 65535,
                                            0x7FFFFFFF, 0x7FFFFFF0, 0), "end record lying", None)
    put("random/comment-lies.zip", whole[:-2] + b"\xff\xff", "comment length lying", None,
        either=("Cut Short",))
    put("random/zip64-locator.zip", b"PK\x06\x07" + b"\xff" * 16 + RawZip().build(),
        "stray zip64 locator", None)
    put("random/text.zip", b"This is not an archive.\n" * 20, "text file", None)
    put(".zip", plain_package("Just Dot Zip"), "file named .zip", "Just Dot Zip")

    # config documents that are wrong
    for i, (doc, kind) in enumerate((
            (b"", "empty config"), (b"<widget>", "unclosed root"),
            (b"<Widget><widgetname>x</widgetname></Widget>", "root Widget"),
            (b"\x00\x01\x02", "binary config"), (b"<?xml version='1.0'?><widget", "cut tag"),
            ("<widget><widgetname>\ud800</widgetname></widget>".encode("utf-8", "surrogatepass"),
             "surrogate bytes"),
            (b"\xff\xfe<\x00w\x00", "cut UTF-16"))):
        put(f"xml/bad{i}.zip", _zip_bytes([("config.xml", doc)]), kind, None,
            either=("",) if kind == "surrogate bytes" else ())
    put("xml/only-Config.zip", _zip_bytes([("Config.xml", _good_config("Case"))]),
        "Config.xml only", None)

    # entry names that are odd
    put("names/backslash-entry.zip", _zip_bytes([("w\\config.xml", _good_config("Bs Entry"))]),
        "backslash in entry name", None, either=("Bs Entry",))
    put("names/latin1-entry.zip", RawZip().add(b"caf\xe9/config.xml", _good_config("Latin Entry"))
        .build(), "Latin-1 entry name", "Latin Entry")
    put("names/dotdot.zip", RawZip().add("../../config.xml", _good_config("Dot Dot")).build(),
        "../ entry name", "Dot Dot")
    put("names/nul.zip", RawZip().add(b"con\x00fig.xml", _good_config("Nul")).build(),
        "NUL in entry name", None)
    put("names/many-entries.zip", _zip_bytes([(f"f{i}.txt", b"") for i in range(20000)] +
                                             [("config.xml", _good_config("Many Entries"))],
                                             method=zipfile.ZIP_STORED),
        "20000 entries", "Many Entries")
    put("names/über/ñame\\with\\backslashes.zip", plain_package("Nested Unicode"),
        "non-ASCII folder, backslashes in name", "Nested Unicode")
    # byte 0xFF in the file name (surrogate escape, as os.fsencode maps it)
    put("names/bad-utf8-\udcff.zip", plain_package("Bad Utf8 Name"),
        "file name that is not UTF-8", "Bad Utf8 Name")

    # file system objects
    os.makedirs(os.path.join(root, "loop", "inner"), exist_ok=True)
    os.symlink("..", os.path.join(root, "loop", "inner", "up"))
    os.symlink("self", os.path.join(root, "loop", "self"))
    os.symlink("/nonexistent/folder", os.path.join(root, "loop", "dangling"))
    put("loop/inner/in-loop.zip", plain_package("In Loop"), "package inside a link cycle",
        "In Loop")
    os.makedirs(os.path.join(root, "folder.zip"), exist_ok=True)
    put("folder.zip/inside.zip", plain_package("Inside Folder Zip"), "in a folder named .zip",
        "Inside Folder Zip")
    sparse = os.path.join(root, "sparse-4gib.zip")
    with open(sparse, "wb") as f:
        f.truncate(4 << 30)
    items.append(Hostile("sparse-4gib.zip", "4 GiB sparse file", None, size=4 << 30))
    os.mkfifo(os.path.join(root, "fifo.zip"))
    items.append(Hostile("fifo.zip", "FIFO named .zip", None, row=False))
    put("notes.zip.bak", good, "not a package name", None, row=False)

    # good filler to make a few hundred
    for i in range(filler):
        kind = i % 4
        if kind == 0:
            put(f"filler/ok{i:03d}.zip", plain_package(f"Filler {i:03d}", icon=(16, 16)),
                "filler plain", f"Filler {i:03d}")
        elif kind == 1:
            data = bytearray(whole)
            for _ in range(8):
                data[rng.randrange(len(data))] = rng.getrandbits(8)
            put(f"filler/flip{i:03d}.zip", bytes(data), "filler with flipped bytes", None,
                either=("Cut Short",))
        elif kind == 2:
            put(f"filler/enc{i:03d}.zip", encrypted_package(((80 + i % 40, 70),)),
                "filler encrypted", f"enc{i:03d}")
        else:
            put(f"filler/cut{i:03d}.zip", whole[: rng.randrange(1, len(whole))],
                "filler truncated", None)
    return items
