#!/usr/bin/env python3
"""The command line, the headless start and the Debian package, run as a normal process.

No namespace is needed: the program listens on an ephemeral --port and keeps its files in a
--folder of the test's own. Usage:
  cli_test.py --exe build/<preset>/bin/tovimo-widgets --scenario NAME [--build-dir DIR]
Scenarios:
  options     --help, --version and bad options: exit status, output, nothing started
  serve       headless on an ephemeral port with a relative, non-UTF-8 --folder; SIGTERM
  port_taken  the port is taken: the failure is told and the program ends by itself
  deb         make package's .deb unpacked into a scratch root; its files checked; that copy run
  body        a request body that trickles in for longer than the head's deadline is answered
  no_display  without --headless and without a display (none named, one that is not there, a
              platform that cannot start): headless, saying so; a platform that starts: the window
"""

from __future__ import annotations

import argparse
import glob
import gzip
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

import harness as h  # noqa: E402
import widgetgen as g  # noqa: E402

USAGE_HEAD = b"Usage: tovimo-widgets [options]\n"


def server_failed(port: int) -> bytes:
    """The fixed text of a failed start, which names the port unless it is 80."""
    return (f"HTTP server has failed to start. Check if another app is using port {port} "
            f"already and stop it (for example Skype)").encode()



def no_display_env() -> dict[str, str]:
    """The environment of a machine without a screen: no display, no Qt platform chosen."""
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
        env.pop(name, None)
    return env


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


NOBODY = 65534


def as_normal_user(tmp: str) -> list[str]:
    """The command prefix that runs the program as a normal user (nobody) when the test runs as
    root, which also opens `tmp` to that user; empty otherwise."""
    if os.geteuid() != 0:
        return []
    h.check(shutil.which("setpriv") is not None, "setpriv (util-linux) is missing")
    os.chmod(tmp, 0o755)
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--"]


def hand_over(folder: str | bytes) -> None:
    """Gives `folder` and everything below it to the normal user of `as_normal_user`."""
    if os.geteuid() != 0:
        return
    os.chown(folder, NOBODY, NOBODY)
    for top, dirs, files in os.walk(folder):
        for name in dirs + files:
            os.chown(os.path.join(top, name), NOBODY, NOBODY, follow_symlinks=False)


def get(port: int, path: str, timeout: float = 10.0) -> tuple[int, dict, bytes]:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


class Headless:
    """The program started with options, as a service manager or a shell would start it."""

    def __init__(self, command: list[bytes | str], cwd: str, log: str,
                 env: dict[str, str] | None = None):
        self.log = log
        self._out = open(log, "wb")
        self.proc = subprocess.Popen(command, cwd=cwd, env={**no_display_env(), **(env or {})},
                                     stdin=subprocess.DEVNULL, stdout=self._out,
                                     stderr=self._out, preexec_fn=h.die_with_parent)

    def output(self) -> str:
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_listening(self, port: int, bound: float = 30.0) -> None:
        deadline = time.monotonic() + bound
        while True:
            h.check(self.proc.poll() is None,
                    f"ended with status {self.proc.returncode}:\n{self.output()[-3000:]}")
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", port)) == 0:
                    return
            h.check(time.monotonic() < deadline, f"port {port} not listening after {bound} s")
            time.sleep(0.02)

    def wait_list(self, port: int, titles: list[str], bound: float = 30.0) -> list[dict]:
        """The list's entries once they show `titles` (the first scan has read them)."""
        deadline = time.monotonic() + bound
        while True:
            status, headers, body = get(port, "/widgetlist.xml")
            h.check(status == 200 and headers.get("content-type") == "application/xml",
                    f"list answer {status} {headers}")
            entries = h.parse_list(body)
            if [e["title"] for e in entries] == titles:
                return entries
            h.check(time.monotonic() < deadline,
                    f"the list never showed {titles}:\n{body.decode()}")
            time.sleep(0.05)

    def stop(self, bound: float = 30.0) -> int:
        try:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
            return self.proc.wait(timeout=bound)
        finally:
            self.kill()

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._out.close()


def serve_and_check(exe: str, folder: bytes, cwd: str, folder_arg: bytes, tmp: str) -> None:
    """Starts headless as a normal user on an ephemeral port with `folder_arg`, which names
    `folder`; two packages, one ticked in selected.txt. The list names the ticked one, its
    download is whole, SIGTERM ends with status 0 and writes selected.txt."""
    ticked = g.plain_package("Ticked One", icon=(32, 32))
    g.write(os.path.join(folder, b"widgets", b"sub", b"ticked.zip"), ticked)
    g.write(os.path.join(folder, b"widgets", b"other.zip"), g.plain_package("Other"))
    with open(os.path.join(folder, b"selected.txt"), "wb") as f:
        f.write(b"sub\\ticked.zip\r\n")
    user = as_normal_user(tmp)
    hand_over(folder)
    port = free_port()
    app = Headless([*user, exe, "--headless", "--port", str(port), "--folder", folder_arg], cwd,
                   os.path.join(tmp, "serve.log"))
    try:
        app.wait_listening(port)
        with open(f"/proc/{app.proc.pid}/status") as f:
            uid = [line.split()[1] for line in f if line.startswith("Uid:")][0]
        h.check(not user or uid == str(NOBODY), f"the program runs as user {uid}")
        [entry] = app.wait_list(port, ["Ticked_One"])
        h.check(entry["size"] == len(ticked), f"{entry}")
        address = urllib.parse.urlsplit(entry["download"])
        path = address.path
        h.check(path == "/widgets/2/ticked.zip" and address.port == port,
                f"download address {entry['download']}")
        status, headers, body = get(port, path)
        h.check(status == 200 and headers.get("content-type") == "application/zip" and
                body == ticked, f"download: {status} {headers}, {len(body)} bytes")
        status, _, _ = get(port, "/widgets/1/other.zip")  # "Other" sorts first
        h.check(status == 404, f"an unticked package answers {status}")
        code = app.stop()
    finally:
        app.kill()
    h.check(code == 0, f"exit status {code} after SIGTERM:\n{app.output()[-3000:]}")
    with open(os.path.join(folder, b"selected.txt"), "rb") as f:
        h.check(f.read() == b"sub\\ticked.zip\r\n", "selected.txt not rewritten")
    print(f"headless on port {port}: list, download and 404 as expected; SIGTERM exit 0")


def built_version(build_dir: str | None) -> str:
    """The version the build gives the program and the package."""
    h.check(build_dir is not None, "--build-dir is needed")
    with open(os.path.join(build_dir, "CPackConfig.cmake")) as f:
        return re.search(r'^set\(CPACK_PACKAGE_VERSION "([^"]+)"\)', f.read(), re.M).group(1)


# --- scenarios ----------------------------------------------------------------------------------


def run_options(args, tmp: str) -> None:
    exe = os.path.join(tmp, "bin", "tovimo-widgets")
    os.makedirs(os.path.dirname(exe))
    shutil.copy2(args.exe, exe)
    folder = os.path.join(tmp, "data")
    port = free_port()
    version = built_version(args.build_dir).encode()
    cases = [
        # arguments, exit status, stdout (whole, or its start when it ends with "..."), stderr start
        (["--help"], 0, USAGE_HEAD + b"...", b""),
        (["-h", "--port", str(port), "--folder", folder], 0, USAGE_HEAD + b"...", b""),
        (["--version"], 0, b"Tovimo Widgets " + version + b"\n", b""),
        (["-v", "--headless"], 0, b"Tovimo Widgets " + version + b"\n", b""),
        (["--bogus"], 2, b"", b"tovimo-widgets: Unknown option 'bogus'.\n" + USAGE_HEAD),
        (["--port", "0", "--folder", folder], 2, b"",
         b"tovimo-widgets: Invalid port '0': give a number from 1 to 65535.\n" + USAGE_HEAD),
        (["--port", "65536"], 2, b"", b"tovimo-widgets: Invalid port '65536'"),
        (["--port"], 2, b"", b"tovimo-widgets: Missing value after '--port'.\n" + USAGE_HEAD),
        (["widgets"], 2, b"", b"tovimo-widgets: Unexpected argument 'widgets'.\n" + USAGE_HEAD),
    ]
    for argv, status, out, err in cases:
        started = time.monotonic()
        # no display and no platform: an application object made by mistake would abort
        proc = subprocess.run([exe, *argv], env=no_display_env(), cwd=tmp,
                              capture_output=True, timeout=30)
        took = time.monotonic() - started
        what = f"{argv}: status {proc.returncode}, stdout {proc.stdout[:200]!r}, " \
               f"stderr {proc.stderr[:300]!r}"
        h.check(proc.returncode == status, what)
        if out.endswith(b"..."):
            h.check(proc.stdout.startswith(out[:-3]) and b"--folder <DIR>" in proc.stdout, what)
        else:
            h.check(proc.stdout == out, what)
        h.check(proc.stderr.startswith(err), what)
        if status == 2:
            h.check(proc.stderr.count(b"\n") > 3 and b"--port <N>" in proc.stderr,
                    f"{argv}: no usage after the error line")
        # nothing started: no widgets folder made, nothing listening on the port named
        for made in (os.path.join(tmp, "bin", "widgets"), os.path.join(folder, "widgets")):
            h.check(not os.path.exists(made), f"{argv}: {made} was created")
        with socket.socket() as s:
            s.bind(("127.0.0.1", port))  # still free
        print(f"{' '.join(argv):45} -> {proc.returncode} in {took:.2f} s")


def run_serve(args, tmp: str) -> None:
    # a relative folder with a name outside ASCII: it is found from the working folder, and its
    # bytes reach the file system unchanged
    exe = os.path.join(tmp, "bin", "tovimo-widgets")
    os.makedirs(os.path.dirname(exe))
    shutil.copy2(args.exe, exe)
    name = "café widgets".encode()
    serve_and_check(exe, os.path.join(os.fsencode(tmp), name), tmp, name, tmp)
    h.check(os.listdir(os.path.dirname(exe)) == ["tovimo-widgets"],
            "files appeared beside the executable")


def run_port_taken(args, tmp: str) -> None:
    user = as_normal_user(tmp)
    folder = os.path.join(tmp, "data")
    os.makedirs(folder)
    with open(os.path.join(folder, "selected.txt"), "wb") as f:
        f.write(b"kept.zip\r\n")
    hand_over(folder)

    def start_fails(port: int, why: str, cause: bytes) -> None:
        started = time.monotonic()
        proc = subprocess.run([*user, args.exe, "--headless", "--port", str(port), "--folder",
                               folder], env=no_display_env(), capture_output=True, timeout=60)
        took = time.monotonic() - started
        what = f"{why}: status {proc.returncode}, stderr {proc.stderr[-2000:]!r}"
        h.check(proc.returncode == 1, what)
        h.check(server_failed(port) + b": " + cause + b"\n" in proc.stderr, what)
        h.check(took < 1.0, f"{why}: took {took:.2f} s to give up")
        h.check(os.path.isdir(os.path.join(folder, "widgets")),
                f"{why}: no widgets folder after a failed start")
        with open(os.path.join(folder, "selected.txt"), "rb") as f:
            h.check(f.read() == b"kept.zip\r\n", f"{why}: selected.txt changed")
        print(f"{why}: exit 1 after {took:.2f} s with the failure on stderr")

    with socket.socket() as blocker:
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        start_fails(blocker.getsockname()[1], "port taken", b"address already in use")
    with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
        unprivileged_from = int(f.read())
    if unprivileged_from <= 80:
        print(f"every user may bind ports from {unprivileged_from} here: port 80 not tried")
    else:
        start_fails(80, "port 80 as a normal user",
                    b"permission denied: ports below 1024 need root or cap_net_bind_service")


def desktop_exec(line: str) -> list[str]:
    """The argument vector of a desktop entry's Exec value (string escapes, then quoting)."""
    value = line.split("=", 1)[1]
    unescaped, i = "", 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value):
            unescaped += {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(
                value[i + 1], "\\" + value[i + 1])
            i += 2
        else:
            unescaped += value[i]
            i += 1
    words, word, quoted, i = [], "", False, 0
    while i < len(unescaped):
        c = unescaped[i]
        if quoted and c == "\\" and unescaped[i + 1] in '"`$\\':
            word += unescaped[i + 1]
            i += 1
        elif c == '"':
            quoted = not quoted
        elif c == " " and not quoted:
            if word:
                words.append(word)
            word = ""
        else:
            word += c
        i += 1
    h.check(not quoted, f"unbalanced quotes in {line}")
    return words + ([word] if word else [])


def check_package_texts(deb: str, root: str, exe: str, package: str) -> None:
    """lintian finds nothing to say; the program, the package, its changelog and its manual page
    carry one version; the maintainer scripts and the options file are where dpkg expects."""
    if shutil.which("lintian") is None:
        raise AssertionError("lintian is missing (scripts/install-deps.sh installs it)")
    proc = subprocess.run(["lintian", "--fail-on", "error,warning", deb], capture_output=True,
                          timeout=300)
    tags = [line for line in proc.stdout.decode().splitlines() if line[:2] in ("E:", "W:")]
    h.check(proc.returncode == 0 and not tags, f"lintian: {proc.stdout.decode()}")
    print(f"lintian: no error, no warning for {package}")

    version = subprocess.run(["dpkg-deb", "-f", deb, "Version"], capture_output=True,
                             check=True).stdout.decode().strip()
    said = subprocess.run([exe, "--version"], capture_output=True, timeout=30).stdout
    h.check(said == f"Tovimo Widgets {version}\n".encode(), f"--version {said!r}, package {version}")
    doc = os.path.join(root, "usr/share/doc", package)
    with gzip.open(os.path.join(doc, "changelog.gz"), "rt") as f:
        first = f.readline()
    h.check(first.startswith(f"{package} ({version}) "), f"changelog begins {first!r}")
    with gzip.open(os.path.join(root, "usr/share/man/man1/tovimo-widgets.1.gz"), "rt") as f:
        header = f.readline()
    h.check(f'"Tovimo Widgets {version}"' in header, f"manual page header {header!r}")
    print(f"version {version}: --version, changelog and manual page agree")

    control = os.path.join(os.path.dirname(root), "control")
    subprocess.run(["dpkg-deb", "-e", deb, control], check=True)
    with open(os.path.join(control, "conffiles")) as f:
        h.check(f.read().split() == ["/etc/default/tovimo-widgets"], "conffiles")
    for script in ("postinst", "prerm", "postrm"):
        h.check(os.access(os.path.join(control, script), os.X_OK), f"{script} is missing")
    h.check(os.path.isfile(os.path.join(root, "etc/default/tovimo-widgets")), "no options file")


def run_deb(args, tmp: str) -> None:
    if not args.build_dir or not os.path.exists(os.path.join(args.build_dir, "CPackConfig.cmake")):
        raise h.Skip("no CPackConfig.cmake in the build folder")
    for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps"):
        if shutil.which(tool) is None:
            raise h.Skip(f"{tool} is missing (dpkg-dev)")
    out = os.path.join(tmp, "out")
    proc = subprocess.run(["cpack", "-G", "DEB", "-B", out], cwd=args.build_dir,
                          capture_output=True, timeout=600)
    h.check(proc.returncode == 0, f"cpack: {proc.stdout[-2000:]!r} {proc.stderr[-2000:]!r}")
    debs = sorted(glob.glob(os.path.join(out, "*.deb")), key=len)
    h.check([os.path.basename(d).split("_")[0] for d in debs] ==
            ["tovimo-widgets", "tovimo-widgets-nox"], f"cpack made {debs}")
    deb, nox = debs
    field = lambda name, of=deb: subprocess.run(["dpkg-deb", "-f", of, name], capture_output=True,
                                                check=True).stdout.decode().strip()
    # Each replaces the other: both provide, conflict with and replace one virtual package.
    for d in debs:
        for name in ("Provides", "Conflicts", "Replaces"):
            h.check(field(name, d) == "tovimo-widgets-server",
                    f"{os.path.basename(d)} {name}: {field(name, d)!r}")
    depends = field("Depends")
    for lib in ("libqt6widgets6", "libzip4", "libexpat1", "libc6"):
        h.check(lib in depends, f"Depends lacks {lib}: {depends}")
    h.check(field("Package") == "tovimo-widgets", "package name")
    root = os.path.join(tmp, "root")
    subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
    exe = os.path.join(root, "usr/bin/tovimo-widgets")
    unit = os.path.join(root, "usr/lib/systemd/system/tovimo-widgets.service")
    desktop = os.path.join(root, "usr/share/applications/tovimo-widgets.desktop")
    for path in [exe, unit, desktop] + [
            os.path.join(root, f"usr/share/icons/hicolor/{s}x{s}/apps/tovimo-widgets.png")
            for s in (16, 32, 48, 256)]:
        h.check(os.path.isfile(path), f"{os.path.relpath(path, root)} is not in the package")
    print(f"{os.path.basename(deb)}: Depends: {depends}")

    with open(unit) as f:
        lines = {line.strip() for line in f}
    for want in ("ExecStart=/usr/bin/tovimo-widgets --headless --port ${TOVIMO_PORT} "
                 "--folder ${TOVIMO_FOLDER} $TOVIMO_ADMIN $TOVIMO_OPTIONS",
                 'Environment="TOVIMO_ADMIN=--admin 127.0.0.1:8079"',
                 "Environment=TOVIMO_PORT=80 TOVIMO_FOLDER=/var/lib/tovimo-widgets TOVIMO_OPTIONS=",
                 "EnvironmentFile=-/etc/default/tovimo-widgets", "Type=notify",
                 "DynamicUser=yes", "StateDirectory=tovimo-widgets",
                 "AmbientCapabilities=CAP_NET_BIND_SERVICE", "ProtectSystem=strict",
                 "ProtectHome=yes", "NoNewPrivileges=yes", "PrivateTmp=yes",
                 "ExecReload=/bin/kill -HUP $MAINPID", "Restart=on-failure"):
        h.check(want in lines, f"the unit lacks {want}")
    check_package_texts(deb, root, exe, "tovimo-widgets")
    run_nox_deb(nox, tmp)
    if shutil.which("systemd-analyze"):
        # verified beside the host's units, naming the unpacked executable
        checked = os.path.join(tmp, "unit", "tovimo-widgets.service")
        os.makedirs(os.path.dirname(checked))
        with open(unit) as f, open(checked, "w") as out:
            out.write(f.read().replace("/usr/bin/tovimo-widgets", exe))
        # verify opens the Documentation= manual page: the package's own
        env = dict(os.environ, MANPATH=os.path.join(root, "usr/share/man"))
        proc = subprocess.run(["systemd-analyze", "verify", checked], capture_output=True,
                              timeout=60, env=env)
        h.check(proc.returncode == 0, f"systemd-analyze verify: {proc.stderr.decode()}")
        print("systemd-analyze verify: the unit is valid")
        proc = subprocess.run(["systemd-analyze", "security", "--offline=yes", checked],
                              capture_output=True, timeout=60)
        text = proc.stdout.decode()
        found = re.search(r"Overall exposure level for \S+: ([0-9.]+)", text)
        h.check(found is not None and float(found.group(1)) <= 2.0,
                f"systemd-analyze security: {text[-3000:]}")
        print(f"systemd-analyze security: exposure {found.group(1)}")
    if shutil.which("desktop-file-validate"):
        proc = subprocess.run(["desktop-file-validate", desktop], capture_output=True)
        h.check(proc.returncode == 0, f"desktop-file-validate: {proc.stdout.decode()}")
        print("desktop-file-validate: the desktop entry is valid")

    # the launcher's folder: a fake tovimo-widgets on PATH prints what it is given
    with open(desktop) as f:
        [exec_line] = [line.strip() for line in f if line.startswith("Exec=")]
    argv = desktop_exec(exec_line)
    fake = os.path.join(tmp, "fakebin")
    os.makedirs(fake)
    with open(os.path.join(fake, "tovimo-widgets"), "w") as f:
        f.write('#!/bin/sh\nprintf "%s\\n" "$@"\n')
    os.chmod(os.path.join(fake, "tovimo-widgets"), 0o755)
    for xdg, want in (("/x/data", "/x/data/tovimo-widgets"),
                      (None, "/home/u/.local/share/tovimo-widgets"),
                      ("", "/home/u/.local/share/tovimo-widgets")):
        env = {"PATH": fake + os.pathsep + os.environ["PATH"], "HOME": "/home/u"}
        if xdg is not None:
            env["XDG_DATA_HOME"] = xdg
        got = subprocess.run(argv, env=env, capture_output=True, check=True).stdout.decode()
        h.check(got == f"--folder\n{want}\n", f"XDG_DATA_HOME={xdg!r}: launcher gives {got!r}")
    print("desktop launcher: --folder under $XDG_DATA_HOME, else ~/.local/share")

    # the unpacked copy serves
    data = os.path.join(os.fsencode(tmp), b"home", b".local", b"share", b"tovimo-widgets")
    serve_and_check(exe, data, "/", data, tmp)


def run_nox_deb(deb: str, tmp: str) -> None:
    """The package without the window: the same program path, unit, options and manual page, no
    desktop entry or icons, and an executable that needs no display library."""
    field = lambda name: subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True,
                                        check=True).stdout.decode().strip()
    h.check(field("Package") == "tovimo-widgets-nox", "package name")
    depends = field("Depends")
    for lib in ("libqt6core6", "libzip4", "libexpat1", "libpng16-16", "libjpeg62-turbo",
                "libgif7", "libdeflate0"):
        h.check(lib in depends, f"-nox Depends lacks {lib}: {depends}")
    for lib in ("libqt6gui6", "libqt6widgets6", "libx11", "libgl", "libegl", "libopengl"):
        h.check(lib not in depends.lower(), f"-nox Depends names {lib}: {depends}")
    root = os.path.join(tmp, "nox-root")
    subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
    exe = os.path.join(root, "usr/bin/tovimo-widgets")
    for rel in ("usr/bin/tovimo-widgets", "usr/lib/systemd/system/tovimo-widgets.service",
                "etc/default/tovimo-widgets", "usr/share/man/man1/tovimo-widgets.1.gz"):
        h.check(os.path.isfile(os.path.join(root, rel)), f"{rel} is not in the -nox package")
    for rel in ("usr/share/applications", "usr/share/icons"):
        h.check(not os.path.exists(os.path.join(root, rel)), f"{rel} is in the -nox package")
    libs = subprocess.run(["ldd", exe], capture_output=True, check=True).stdout.decode()
    named = re.findall(r"^\s*(\S+)", libs, re.M)
    display = [lib for lib in named
               if re.match(r"lib(Qt6Gui|Qt6Widgets|X11|xcb|GL|EGL|GLX|OpenGL|wayland)", lib)]
    h.check(not display, f"the -nox executable needs display libraries: {display}")
    h.check(any(lib.startswith("libQt6Core") for lib in named), f"ldd says {libs}")
    print(f"{os.path.basename(deb)}: Depends: {depends}; ldd names {len(named)} libraries, "
          "no display library")
    check_package_texts(deb, root, exe, "tovimo-widgets-nox")
    # the unpacked copy serves
    data = os.path.join(os.fsencode(tmp), b"nox", b"data")
    serve_and_check(exe, data, "/", data, tmp)


def run_body(args, tmp: str) -> None:
    # The head arrives at once; its 12-byte body one byte every 2 s, past the head's 20 s deadline.
    # Each read waits far less than the body's own idle timeout, so the request is answered.
    folder = os.path.join(tmp, "data")
    g.write(os.path.join(folder, "widgets", "a.zip"), g.plain_package("Alpha"))
    with open(os.path.join(folder, "selected.txt"), "wb") as f:
        f.write(b"a.zip\r\n")
    port = free_port()
    app = Headless([args.exe, "--headless", "--port", str(port), "--folder", folder], tmp,
                   os.path.join(tmp, "body.log"))
    try:
        app.wait_listening(port)
        app.wait_list(port, ["Alpha"])
        started = time.monotonic()
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            s.sendall(b"POST /widgetlist.xml HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n")
            for byte in b"abcdefghijkl":
                time.sleep(2)
                s.sendall(bytes([byte]))
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        took = time.monotonic() - started
        h.check(answer.startswith(b"HTTP/1.1 200") and b"<title>Alpha</title>" in answer,
                f"after {took:.1f} s: {answer[:300]!r}")
        h.check(took > 22, f"the body took only {took:.1f} s to send")
        h.check(app.stop() == 0, f"exit status after SIGTERM:\n{app.output()[-3000:]}")
    finally:
        app.kill()
    print(f"a body sent over {took:.1f} s was read and answered")


def run_no_display(args, tmp: str) -> None:
    folder = os.path.join(tmp, "data")
    g.write(os.path.join(folder, "widgets", "a.zip"), g.plain_package("Alpha"))
    selection = os.path.join(folder, "selected.txt")
    absent = next(n for n in range(900, 999) if not os.path.exists(f"/tmp/.X11-unix/X{n}"))
    said = "no display: running headless; use --headless to say so"
    cases = [
        # the environment added to one without a display; whether the window face starts
        ({}, False),
        ({"DISPLAY": f":{absent}"}, False),
        ({"DISPLAY": ""}, False),
        ({"QT_QPA_PLATFORM": "xcb"}, False),
        ({"WAYLAND_DISPLAY": f"tovimo-absent-{absent}"}, False),
        ({"QT_QPA_PLATFORM": "offscreen"}, True),
    ]
    for env, window in cases:
        with open(selection, "wb") as f:
            f.write(b"a.zip\n")  # LF only: the close writes CR LF
        port = free_port()
        app = Headless([args.exe, "--port", str(port), "--folder", folder], tmp,
                       os.path.join(tmp, "no_display.log"), env)
        try:
            app.wait_listening(port)
            app.wait_list(port, ["Alpha"])
            code = app.stop()
        finally:
            app.kill()
        lines = app.output().splitlines()
        what = f"{env}: status {code}, output:\n{app.output()[-2000:]}"
        h.check(code == 0, what)
        if window:
            h.check(said not in lines and f"folder: {folder}" not in lines, what)
        else:
            h.check(lines[:2] == [said, f"folder: {folder}"], what)
        with open(selection, "rb") as f:
            h.check(f.read() == b"a.zip\r\n", f"{env}: selected.txt not written at the close")
        print(f"{env}: {'the window' if window else 'headless, saying so'}; SIGTERM exit 0")


SCENARIOS = {"options": run_options, "serve": run_serve, "port_taken": run_port_taken,
             "deb": run_deb, "body": run_body, "no_display": run_no_display}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--scenario", required=True, choices=sorted(SCENARIOS))
    parser.add_argument("--build-dir")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args()
    args.exe = os.path.abspath(args.exe)
    tmp = tempfile.mkdtemp(prefix=f"tovimo-cli-{args.scenario}-")
    try:
        SCENARIOS[args.scenario](args, tmp)
    except h.Skip as e:
        print(f"skipped: {e}")
        sys.exit(h.SKIP_CODE)
    finally:
        if args.keep:
            print(f"kept {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
