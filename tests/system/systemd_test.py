#!/usr/bin/env python3
"""The server package (tovimo-widgets-nox) under a real systemd, as an administrator meets it.

A Debian 12 root is made once with debootstrap and kept in the build folder (BUILD/system-test);
each run copies it, installs the freshly built -nox .deb with apt-get in a chroot, boots the copy
with systemd-nspawn (private network) and drives it from outside through nsenter: enable, serve on
port 80, a download, reload, status text, the admin API and an icon through it, journal
priorities, kill -9, stop, exposure score, upgrade, removal. What the package adds to the root is
counted: at most 20 packages beyond minbase and systemd.
Every step has a deadline; whatever happens, the container is killed and its copy removed.
Usage:
  systemd_test.py --build-dir build/default [--keep]
Exits 77 (skipped) with the reason where a container cannot be made here.
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # the helpers are imported from the source tree: leave it clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

import harness as h  # noqa: E402
import widgetgen as g  # noqa: E402

UNIT = "tovimo-widgets.service"
BASE_LIST = "minbase-systemd-packages.txt"  # beside the root's folders, not in its dpkg database
PACKAGE = "tovimo-widgets-nox"
ADDED_PACKAGES_LIMIT = 20
STATE = "var/lib/private/tovimo-widgets"  # StateDirectory= of a DynamicUser= unit
EXPOSURE_LIMIT = 2.0
WHOLE_RUN = 570  # seconds, the base root's first making included


def log(text: str) -> None:
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def run(cmd: list[str], timeout: float, check: bool = True, **kw) -> subprocess.CompletedProcess:
    proc = subprocess.run(cmd, capture_output=True, timeout=timeout, **kw)
    if check and proc.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)}: status {proc.returncode}\n"
                             f"{proc.stdout.decode(errors='replace')[-3000:]}\n"
                             f"{proc.stderr.decode(errors='replace')[-3000:]}")
    return proc


def wait_for(what: str, probe, bound: float = 30.0, step: float = 0.2):
    """Calls `probe` until it gives a true value, which is returned; fails after `bound` s."""
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if got := probe():
            return got
        time.sleep(step)
    raise AssertionError(f"{what}: not after {bound:.0f} s")


def _fs_paths(folder: str) -> set[str]:
    """`folder` as /proc/PID/mountinfo names the root of a bind mount of it: the path inside
    the file system that holds it."""
    real = os.path.realpath(folder)
    best = ("", "/")
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            mount_root, point = fields[3], fields[4]
            if (real + "/").startswith(point.rstrip("/") + "/") and len(point) > len(best[0]):
                best = (point, mount_root)
    point, mount_root = best
    inside = os.path.join(mount_root, os.path.relpath(real, point)).rstrip("/.") or "/"
    return {real, os.path.normpath(inside)}


def processes_under(folder: str) -> list[int]:
    """Processes whose root is `folder` or below it: chroots, and containers (their root is a
    bind mount of a folder below it) that a killed run may have left behind."""
    paths = _fs_paths(folder)
    inside = lambda path: any((path + "/").startswith(p + "/") for p in paths)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if inside(os.readlink(f"/proc/{entry}/root")):
                found.append(int(entry))
                continue
            with open(f"/proc/{entry}/mountinfo") as f:
                roots = [line.split()[3] for line in f if line.split()[4] == "/"]
        except (OSError, IndexError):
            continue
        if roots and inside(roots[0]) and roots[0] != "/":
            found.append(int(entry))
    return found


def kill_all_under(folder: str) -> None:
    for pid in processes_under(folder):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    wait_for("the container's processes end", lambda: not processes_under(folder), 30)


# --- the roots ----------------------------------------------------------------------------------


def apt_env() -> dict[str, str]:
    return dict(os.environ, DEBIAN_FRONTEND="noninteractive", LC_ALL="C.UTF-8",
                PATH="/usr/sbin:/usr/bin:/sbin:/bin")


# Downloaded packages are kept in the host's apt cache, so a fresh build folder (a fresh clone in
# CI) makes its root again without fetching them again.
CACHE = "/var/cache/apt/archives"


def chroot(root: str, cmd: list[str], timeout: float) -> subprocess.CompletedProcess:
    # A mount namespace of its own, so that /proc and the cache mounted for apt go with it.
    script = ('mount -t proc proc "$0/proc" && mount --bind "$1" "$0$1" && '
              'shift && exec chroot "$0" "$@"')
    return run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, root, CACHE] +
               cmd, timeout, env=apt_env())


def installed_packages(root: str) -> set[str]:
    proc = run(["dpkg-query", f"--admindir={root}/var/lib/dpkg", "-W", "-f",
                "${db:Status-Abbrev} ${Package}\\n"], 60)
    return {line.split()[1] for line in proc.stdout.decode().splitlines()
            if line.startswith("ii ")}


def make_base(work: str, deb: str) -> str:
    """Debian 12 with systemd, and the package's dependencies, made once. The packages of the
    root before those dependencies are kept beside it (BASE_LIST), to count what they add."""
    base = os.path.join(work, "base")
    if os.path.exists(os.path.join(base, BASE_LIST)):
        return base
    shutil.rmtree(base, ignore_errors=True)  # made for another package: made again
    tmp = base + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    log("making the Debian 12 root (once per build folder)")
    proc = run(["debootstrap", "--variant=minbase", "--include=systemd,systemd-sysv,dbus,curl",
                f"--cache-dir={CACHE}", "bookworm", tmp], 450, check=False)
    if proc.returncode != 0:
        shutil.rmtree(tmp, ignore_errors=True)
        raise h.Skip(f"debootstrap failed (no Debian mirror?): "
                     f"{proc.stdout.decode(errors='replace')[-500:]}")
    shutil.copy2("/etc/resolv.conf", os.path.join(tmp, "etc", "resolv.conf"))
    before = installed_packages(tmp)
    # The package's libraries come from the mirror now, so that each run installs offline.
    shutil.copy2(deb, os.path.join(tmp, "tmp", "deps.deb"))
    chroot(tmp, ["apt-get", "update", "-qq"], 300)
    chroot(tmp, ["apt-get", "install", "-y", "-qq", "--no-install-recommends", "/tmp/deps.deb"],
           300)
    chroot(tmp, ["apt-get", "remove", "-y", "-qq", PACKAGE], 120)
    os.unlink(os.path.join(tmp, "tmp", "deps.deb"))
    with open(os.path.join(tmp, BASE_LIST), "w") as f:
        f.write("\n".join(sorted(before)) + "\n")
    os.rename(tmp, base)
    return base


def build_deb(build_dir: str, out: str) -> str:
    """Both packages are made; the -nox one is the one tested here."""
    shutil.rmtree(out, ignore_errors=True)
    run(["cpack", "-G", "DEB", "-B", out], 600, cwd=build_dir)
    [deb] = glob.glob(os.path.join(out, f"{PACKAGE}_*.deb"))
    return deb


def upgraded_copy(deb: str, out: str) -> tuple[str, str]:
    """The same package with a higher version, as an upgrade would bring it."""
    tree = os.path.join(out, "upgrade")
    run(["dpkg-deb", "-R", deb, tree], 60)
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control) as f:
        text = f.read()
    version = re.search(r"^Version: (.*)$", text, re.M).group(1) + "+1"
    with open(control, "w") as f:
        f.write(re.sub(r"^Version: .*$", f"Version: {version}", text, flags=re.M))
    newer = os.path.join(out, f"{PACKAGE}-upgrade.deb")
    run(["dpkg-deb", "--root-owner-group", "-b", tree, newer], 120)
    return newer, version


# --- the container ------------------------------------------------------------------------------


class Container:
    def __init__(self, root: str, log_path: str):
        self.root = root
        self.log_path = log_path
        self.nspawn: subprocess.Popen | None = None
        self.init_pid = 0

    def boot(self) -> None:
        self._log = open(self.log_path, "wb")
        self.nspawn = subprocess.Popen(
            ["systemd-nspawn", "--register=no", "--keep-unit", "-b", "--private-network",
             "--console=read-only", "-D", self.root],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT,
            preexec_fn=h.die_with_parent)
        self.init_pid = wait_for("the container's systemd starts", self._find_init, 60)
        state = wait_for("the container's boot ends", self._boot_state, 120, 0.5)
        if state != "running":
            failed = self.ns(["systemctl", "--failed", "--no-legend"], check=False)
            log(f"boot ended {state}: {failed.stdout.decode(errors='replace').strip()}")

    def _find_init(self) -> int:
        if self.nspawn.poll() is not None:
            raise AssertionError(f"systemd-nspawn ended with {self.nspawn.returncode}:\n"
                                 f"{self.console()}")
        for pid in processes_under(self.root):
            try:
                with open(f"/proc/{pid}/status") as f:
                    nspid = [line.split()[1:] for line in f if line.startswith("NSpid:")][0]
            except (OSError, IndexError):
                continue
            if nspid and nspid[-1] == "1" and len(nspid) > 1:
                return pid
        return 0

    def _boot_state(self) -> str:
        proc = self.ns(["systemctl", "is-system-running"], check=False)
        state = proc.stdout.decode().strip()
        return state if state in ("running", "degraded") else ""

    def console(self) -> str:
        with open(self.log_path, "rb") as f:
            return f.read()[-4000:].decode(errors="replace")

    def ns(self, cmd: list[str], timeout: float = 60, check: bool = True,
           **kw) -> subprocess.CompletedProcess:
        """Runs `cmd` inside the container, in all its namespaces."""
        return run(["nsenter", "-t", str(self.init_pid), "-a"] + cmd, timeout, check,
                   env=apt_env(), **kw)

    def systemctl(self, *args: str, check: bool = True) -> subprocess.CompletedProcess:
        return self.ns(["systemctl", "--no-pager"] + list(args), 120, check)

    def show(self, prop: str) -> str:
        return self.systemctl("show", "-p", prop, "--value", UNIT).stdout.decode().strip()

    def journal(self, priority: str, unit: str = UNIT) -> str:
        return self.ns(["journalctl", "--no-pager", "-o", "cat", "-u", unit, "-p", priority]
                       ).stdout.decode(errors="replace")

    def curl(self, path: str) -> tuple[int, bytes]:
        """Status and body from port 80 inside the container; status 0 when nothing answers.
        `path` may be a whole address on port 80, as the list's downloads are."""
        url = path if path.startswith("http://") else f"http://127.0.0.1{path}"
        proc = self.ns(["curl", "-sS", "--max-time", "10", "-w", "%{http_code}", url], 20,
                       check=False)
        if proc.returncode != 0:
            return 0, b""
        return int(proc.stdout[-3:].decode()), proc.stdout[:-3]

    def admin(self, path: str, body: str | None = None) -> tuple[int, bytes]:
        """Status and body from the admin API inside the container, signed in as a script is."""
        with open(os.path.join(self.root, STATE, "admin-token")) as f:
            token = f.read().strip()
        cmd = ["curl", "-sS", "--max-time", "10", "-w", "%{http_code}",
               "-H", f"Authorization: Bearer {token}", f"http://127.0.0.1:8079{path}"]
        if body is not None:
            cmd[1:1] = ["-H", "Content-Type: application/json", "--data-binary", body]
        proc = self.ns(cmd, 20, check=False)
        if proc.returncode != 0:
            return 0, b""
        return int(proc.stdout[-3:].decode()), proc.stdout[:-3]

    def put(self, path: str, data: bytes) -> None:
        """Writes a file into the container's tree, as root inside would."""
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        os.chmod(full, 0o644)

    def shut_down(self) -> None:
        if self.nspawn is None:
            return
        if self.nspawn.poll() is None and self.init_pid:
            # The container's systemd powers off on SIGRTMIN+4.
            try:
                os.kill(self.init_pid, signal.SIGRTMIN + 4)
                self.nspawn.wait(timeout=30)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
        if self.nspawn.poll() is None:
            self.nspawn.kill()
            self.nspawn.wait(timeout=30)
        # Killing its init ends every process of the container's PID namespace.
        kill_all_under(self.root)
        self._log.close()


# --- the scenario -------------------------------------------------------------------------------


def main_pid(c: Container) -> int:
    return int(c.show("MainPID") or 0)


def exercise(c: Container, deb: str, out: str) -> None:
    c.systemctl("enable", "--now", UNIT)
    wait_for("the service becomes active", lambda: c.show("ActiveState") == "active")
    wait_for("the list answers on port 80", lambda: c.curl("/widgetlist.xml")[0])
    status, body = c.curl("/widgetlist.xml")
    h.check(status == 200 and h.parse_list(body) == [], f"first list: {status} {body[:300]!r}")
    log("enabled and started; the empty list is served on port 80")

    # A package and its line in selected.txt, then a reload.
    bravo = g.plain_package("Bravo")  # with a 64 x 64 icon
    c.put(f"{STATE}/widgets/sub/b.zip", bravo)
    c.put(f"{STATE}/widgets/a.zip", g.plain_package("Alpha"))
    selection = b"SUB\\B.ZIP\r\n"
    c.put(f"{STATE}/selected.txt", selection)
    c.systemctl("reload", UNIT)
    titles = lambda: [e["title"] for e in h.parse_list(c.curl("/widgetlist.xml")[1])]
    wait_for("the reloaded list names Bravo", lambda: titles() == ["Bravo"])
    counts = "2 widgets found, 1 published"
    status_text = wait_for("the status text gives the counts",
                           lambda: c.show("StatusText") == counts and counts)
    log(f"reload: Bravo published; StatusText: {status_text}")
    [entry] = h.parse_list(c.curl("/widgetlist.xml")[1])
    status, body = c.curl(entry["download"])
    h.check(status == 200 and body == bravo and entry["size"] == len(bravo),
            f"download {entry['download']}: {status}, {len(body)} bytes of {len(bravo)}")
    log(f"download {entry['download']}: the package, whole")

    # The admin page the unit opens on loopback: a script publishes Alpha through its API.
    status, body = c.admin("/api/widgets")
    paths = sorted(p["path"] for p in json.loads(body)["packages"]) if status == 200 else []
    h.check(paths == ["a.zip", "sub/b.zip"], f"admin API: {status} {body[:300]!r}")
    status, body = c.admin("/api/publish", '{"paths": ["a.zip"]}')
    h.check(status == 200, f"publish through the admin API: {status} {body[:300]!r}")
    wait_for("the list names Alpha too", lambda: sorted(titles()) == ["Alpha", "Bravo"])
    c.admin("/api/unpublish", '{"paths": ["a.zip"]}')
    wait_for("the list names Bravo alone again", lambda: titles() == ["Bravo"])
    log("admin page on 127.0.0.1:8079: Alpha published and withdrawn through its API")
    # Bravo's icon as the admin page serves it: a PNG of the 64 x 64 picture shrunk into the
    # grid's 49 x 40 box, decoded and encoded without any display library.
    status, png = c.admin("/api/icon?path=sub/b.zip")
    h.check(status == 200 and png[:8] == b"\x89PNG\r\n\x1a\n" and png[12:16] == b"IHDR",
            f"icon: {status} {png[:40]!r}")
    size = (int.from_bytes(png[16:20], "big"), int.from_bytes(png[20:24], "big"))
    h.check(size == (49, 40), f"icon of {size[0]} x {size[1]}")
    log(f"admin API icon of Bravo: a {size[0]} x {size[1]} PNG")

    # The sandbox leaves the service its jobs: its serving threads run as batch threads, and it
    # watches files through inotify.
    pid = main_pid(c)
    seen = c.ns(["sh", "-c", f"cat /proc/{pid}/task/*/stat; ls -l /proc/{pid}/fd"]
                ).stdout.decode(errors="replace")
    policies = {line.rsplit(")", 1)[1].split()[38] for line in seen.splitlines()
                if line[:1].isdigit() and ")" in line}
    h.check(str(os.SCHED_BATCH) in policies, f"no SCHED_BATCH thread: policies {policies}")
    h.check("anon_inode:inotify" in seen, f"no inotify descriptor:\n{seen[-2000:]}")
    log("under the sandbox: batch threads and an inotify watch")

    info = c.journal("info..info")
    h.check("serving on http://" in info, f"no serving line at info:\n{info[-2000:]}")
    h.check("serving on http://" not in c.journal("emerg..notice"), "serving line above info")
    log("the serving line is in the journal at info")

    # kill -9: systemd starts it again, and it comes back with the same selection.
    before = main_pid(c)
    c.ns(["kill", "-9", str(before)])
    wait_for("a new main process after kill -9",
             lambda: main_pid(c) not in (0, before) and c.show("ActiveState") == "active")
    h.check(c.show("NRestarts") == "1", f"NRestarts={c.show('NRestarts')}")
    wait_for("the list after the restart names Bravo", lambda: titles() == ["Bravo"])
    log("kill -9 of the main process: restarted, Bravo still published")

    c.systemctl("stop", UNIT)
    h.check(c.show("Result") == "success", f"Result={c.show('Result')}")
    with open(os.path.join(c.root, STATE, "selected.txt"), "rb") as f:
        kept = f.read()
    h.check(kept.lower() == selection.lower(), f"selected.txt after stop: {kept!r}")
    log(f"stop: Result=success, selected.txt holds {kept!r}")

    # The port taken by someone else: the service's start fails and the journal says why at err.
    c.ns(["systemd-run", "--unit=port-holder", "/usr/bin/tovimo-widgets", "--headless",
          "--port", "80", "--folder", "/tmp/holder"])
    wait_for("the port holder listens", lambda: c.curl("/widgetlist.xml")[0] == 200)
    c.systemctl("start", UNIT, check=False)
    errors = wait_for("the failed listen is in the journal at err",
                      lambda: [line for line in c.journal("err").splitlines()
                               if "HTTP server has failed to start" in line], 30)
    log(f"journal at err: {errors[0]}")
    c.systemctl("stop", "port-holder.service", UNIT)
    c.systemctl("reset-failed", UNIT, check=False)

    score = c.ns(["systemd-analyze", "security", "--no-pager", UNIT], 60, check=False)
    text = score.stdout.decode(errors="replace")
    found = re.search(r"Overall exposure level for \S+: ([0-9.]+)", text)
    h.check(found is not None, f"no exposure level in:\n{text[-2000:]}")
    h.check(float(found.group(1)) <= EXPOSURE_LIMIT,
            "exposure " + found.group(1) + ":\n" +
            "\n".join(line for line in text.splitlines() if line.startswith("✗")))
    log(f"systemd-analyze security: exposure {found.group(1)}")

    # An upgrade restarts a running service; a removal stops it.
    c.systemctl("start", UNIT)
    wait_for("the service is active again", lambda: c.show("ActiveState") == "active")
    invocation = c.show("InvocationID")
    newer, version = upgraded_copy(deb, out)
    # The booted container's /tmp is a tmpfs of its own.
    shutil.copy2(newer, os.path.join(c.root, "root", "upgrade.deb"))
    c.ns(["apt-get", "install", "-y", "-qq", "/root/upgrade.deb"], 180)
    installed = c.ns(["dpkg-query", "-W", "-f", "${Version}", PACKAGE]).stdout.decode()
    h.check(installed == version, f"installed {installed}, not {version}")
    wait_for("the upgraded service runs", lambda: c.show("ActiveState") == "active")
    h.check(c.show("InvocationID") != invocation, "the upgrade did not restart the service")
    log(f"upgrade to {version}: the service was restarted")

    c.ns(["apt-get", "remove", "-y", "-qq", PACKAGE], 180)
    h.check(c.show("ActiveState") == "inactive", f"after removal: {c.show('ActiveState')}")
    running = c.ns(["pgrep", "-x", "tovimo-widgets"], check=False)
    h.check(running.returncode == 1, f"still running after the removal: {running.stdout!r}")
    log("apt-get remove: the service was stopped")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the container's copy")
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    work = os.path.join(build_dir, "system-test")
    os.makedirs(work, exist_ok=True)

    def give_up(signum, frame):
        raise TimeoutError(f"signal {signum}: the whole run took too long or was stopped")

    signal.signal(signal.SIGALRM, give_up)
    signal.signal(signal.SIGTERM, give_up)
    signal.alarm(WHOLE_RUN)
    container = None
    root = os.path.join(work, "root")
    try:
        if os.geteuid() != 0:
            raise h.Skip("not root: debootstrap, chroot and systemd-nspawn need root")
        for tool in ("debootstrap", "systemd-nspawn", "nsenter", "unshare", "cpack", "dpkg-deb"):
            if shutil.which(tool) is None:
                raise h.Skip(f"{tool} is missing (scripts/install-deps.sh --system)")
        probe = subprocess.run(["unshare", "--mount", "--pid", "--fork", "--mount-proc", "true"],
                               capture_output=True, timeout=30)
        if probe.returncode != 0:
            raise h.Skip(f"no namespaces for a container here: {probe.stderr.decode().strip()}")
        kill_all_under(work)
        out = os.path.join(work, "out")
        deb = build_deb(build_dir, out)
        log(f"built {os.path.basename(deb)}")
        base = make_base(work, deb)
        shutil.rmtree(root, ignore_errors=True)
        run(["cp", "-a", base, root], 300)
        shutil.copy2(deb, os.path.join(root, "tmp", "tovimo-widgets.deb"))
        chroot(root, ["apt-get", "install", "-y", "-qq", "--no-install-recommends",
                      "/tmp/tovimo-widgets.deb"], 180)
        with open(os.path.join(base, BASE_LIST)) as f:
            added = sorted(installed_packages(root) - set(f.read().split()))
        h.check(len(added) <= ADDED_PACKAGES_LIMIT,
                f"{len(added)} packages beyond minbase and systemd: {' '.join(added)}")
        log(f"installed with apt-get in a chroot, {len(added)} packages beyond minbase and "
            f"systemd: {' '.join(added)}; booting")
        container = Container(root, os.path.join(work, "console.log"))
        container.boot()
        log("booted")
        exercise(container, deb, out)
        print("passed")
    except h.Skip as e:
        print(f"skipped: {e}")
        sys.exit(h.SKIP_CODE)
    except BaseException:
        if container is not None and container.init_pid:
            try:
                print(container.ns(["journalctl", "--no-pager", "-n", "60", "-u", UNIT],
                                   check=False).stdout.decode(errors="replace"))
            except BaseException:
                pass
            print("--- console\n" + container.console())
        raise
    finally:
        signal.alarm(0)
        if container is not None:
            container.shut_down()
        kill_all_under(work)
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
