#!/usr/bin/env python3
"""Turns bench/out/results.txt (key=value lines) into the table of figures and goals.

Repeated runs: a scan's figures are the median of its runs; a served figure is the best of its
rounds (highest requests/s and MB/s, lowest p99) on each side alike; errors are the worst round.
"""

import statistics
import sys


def load(path):
    values = {}
    with open(path) as f:
        for line in f:
            key, sep, value = line.strip().partition("=")
            if sep:
                values[key] = value.strip('"')
    return values


class Results:
    def __init__(self, values):
        self.v = values

    def runs(self, prefix, key):
        out = []
        for k, val in self.v.items():
            if k.startswith(prefix + ".r") and k.endswith("." + key):
                out.append(float(val))
        if not out:
            raise KeyError(f"{prefix}.*.{key}")
        return out

    def scan(self, folder, who):
        p = f"{folder}.{who}"
        seconds = statistics.median(self.runs(p, "seconds"))
        packages = statistics.median(self.runs(p, "packages"))
        return {"rate": packages / seconds, "packages": packages, "seconds": seconds,
                "runs": len(self.runs(p, "seconds"))}

    def scan_key(self, folder, who, key, how=statistics.median):
        return how(self.runs(f"{folder}.{who}", key))

    def serve(self, scenario, who):
        p = f"serve.{scenario}.{who}"
        rounds = sorted({k[len(p) + 1:].split(".")[0] for k in self.v if k.startswith(p + ".r")})
        if not rounds:
            raise KeyError(p)
        rows = []
        for r in rounds:
            g = lambda key: float(self.v[f"{p}.{r}.{key}"])
            secs = g("duration_us") / 1e6
            errors = sum(g(k) for k in ("connect", "read", "write", "status", "timeout"))
            rows.append({"rps": g("requests") / secs, "mbs": g("bytes") / secs / 1e6,
                         "p99": g("p99_us") / 1000, "errors": errors,
                         "requests": g("requests")})
        return {"rps": max(r["rps"] for r in rows), "mbs": max(r["mbs"] for r in rows),
                "p99": min(r["p99"] for r in rows), "errors": max(r["errors"] for r in rows),
                "requests": min(r["requests"] for r in rows)}

    def burst(self, clients, who):
        """A burst's worst round: most errors, highest p99, most clients waiting > 5 s, longest
        time from the first connect to the last answer."""
        p = f"serve.burst{clients}.{who}"
        rounds = sorted({k[len(p) + 1:].split(".")[0] for k in self.v if k.startswith(p + ".r")})
        if not rounds:
            raise KeyError(p)
        g = lambda r, key: float(self.v[f"{p}.{r}.{key}"])
        return {"errors": max(g(r, "errors") for r in rounds),
                "p99": max(g(r, "p99_us") for r in rounds) / 1000,
                "over5s": max(g(r, "over5s") for r in rounds),
                "all": max(g(r, "all_us") for r in rounds) / 1000}


def fmt(x, unit=""):
    if isinstance(x, str):
        return x
    if abs(x) >= 100:
        s = f"{x:,.0f}"
    elif abs(x) >= 10:
        s = f"{x:.1f}"
    else:
        s = f"{x:.2f}"
    return s + unit


def main(argv):
    r = Results(load(argv[1]))
    rows = []

    def row(figure, ours, ref, ratio, goal, met):
        rows.append((figure, ours, ref, ratio, goal, met))

    def ratio_row(figure, ours, ref, unit, goal_text, ok):
        q = ours / ref if ref else float("inf")
        met = "" if ok is None else ("yes" if ok(q) else "**no**")
        row(figure, fmt(ours, unit), fmt(ref, unit), f"{q:.2f}x", goal_text, met)

    # Serving
    try:
        lo, ln = r.serve("list50", "ours"), r.serve("list50", "nginx")
        ratio_row("List, 50 conns: requests/s", lo["rps"], ln["rps"], "",
                  ">= 1.0x nginx (aim 1.2x)", lambda q: q >= 1.0)
        ratio_row("List, 50 conns: p99", lo["p99"], ln["p99"], " ms", "<= 1x nginx",
                  lambda q: q <= 1.0)
        so, sn = r.serve("small4", "ours"), r.serve("small4", "nginx")
        ratio_row("5 KB package, 4 conns: requests/s", so["rps"], sn["rps"], "", ">= 1.0x nginx",
                  lambda q: q >= 1.0)
        ratio_row("5 KB package, 4 conns: MB/s", so["mbs"], sn["mbs"], "", "-", None)
        bo, bn = r.serve("big4", "ours"), r.serve("big4", "nginx")
        ratio_row("200 MB package, 4 conns: requests/s", bo["rps"], bn["rps"], "", "-", None)
        ratio_row("200 MB package, 4 conns: MB/s", bo["mbs"], bn["mbs"], "", ">= 1.0x nginx",
                  lambda q: q >= 1.0)
        ko, kn = r.serve("list1000", "ours"), r.serve("list1000", "nginx")
        row("List, 1000 conns: errors", f"{ko['errors']:.0f}", f"{kn['errors']:.0f}", "-", "0",
            "yes" if ko["errors"] == 0 else "**no**")
        ratio_row("List, 1000 conns: p99", ko["p99"], kn["p99"], " ms", "<= 1x nginx",
                  lambda q: q <= 1.0)
        ratio_row("List, 1000 conns: requests/s", ko["rps"], kn["rps"], "", "-", None)
    except KeyError as e:
        row("Serving", "not measured", "", "", "", f"missing {e}")
    for clients in ("1000", "2000"):
        try:
            bo, bn = r.burst(clients, "ours"), r.burst(clients, "nginx")
        except KeyError as e:
            row(f"Burst of {clients}", "not measured", "", "", "", f"missing {e}")
            continue
        name = f"List, burst of {int(clients):,}"
        row(f"{name}: errors", f"{bo['errors']:.0f}", f"{bn['errors']:.0f}", "-", "0",
            "yes" if bo["errors"] == 0 else "**no**")
        ratio_row(f"{name}: p99", bo["p99"], bn["p99"], " ms",
                  "<= 1x nginx" if clients == "1000" else "-",
                  (lambda q: q <= 1.0) if clients == "1000" else None)
        ratio_row(f"{name}: all answered after", bo["all"], bn["all"], " ms", "-", None)
        row(f"{name}: clients waiting > 5 s", f"{bo['over5s']:.0f}", f"{bn['over5s']:.0f}", "-",
            "0" if clients == "2000" else "-",
            ("yes" if bo["over5s"] == 0 else "**no**") if clients == "2000" else "")

    # Scanning
    for folder, n in (("scan2000", "2,000"), ("scan10000", "10,000")):
        try:
            ours, floor, py = r.scan(folder, "ours"), r.scan(folder, "floor"), r.scan(folder,
                                                                                       "python")
        except KeyError as e:
            row(f"Scan {n}", "not measured", "", "", "", f"missing {e}")
            continue
        goal = folder == "scan2000"
        ratio_row(f"Scan {n}: packages/s vs libzip floor", ours["rate"], floor["rate"], "",
                  ">= 1.0x floor", lambda q: q >= 1.0)
        ratio_row(f"Scan {n}: packages/s vs Python (zipfile+PIL)", ours["rate"], py["rate"], "",
                  "> 1x Python" if goal else "-", (lambda q: q > 1.0) if goal else None)
        gap = r.scan_key(folder, "ours", "max_gap_ms")
        phase = r.v.get(f"{folder}.ours.r1.gap_phase", "")
        row(f"Scan {n}: longest event-loop gap", fmt(gap, " ms"), f"(in: {phase})".replace("_", " "), "-",
            "<= 20 ms", "yes" if gap <= 20 else "**no**")
        try:
            cpu = r.scan_key(folder, "ours", "cpu_ms")
            ui = r.scan_key(folder, "ours", "ui_cpu_ms")
            row(f"Scan {n}: processor time, all threads / UI thread", fmt(cpu, " ms"),
                fmt(ui, " ms"), "-", "-", "")
        except KeyError:
            pass
        listing = r.scan_key(folder, "ours", "listing_ms")
        row(f"Scan {n}: folder listing alone", fmt(listing, " ms"), "", "-", "-", "")
        try:
            model = r.scan(folder, "model")
            ratio_row(f"Scan {n}, no view: packages/s vs floor", model["rate"], floor["rate"],
                      "", "-", None)
            mgap = r.scan_key(folder, "model", "max_gap_ms")
            row(f"Scan {n}, no view: longest event-loop gap", fmt(mgap, " ms"), "", "-", "-", "")
        except KeyError:
            pass
        peak = r.scan_key(folder, "ours", "peak_rss_kb", max) / 1024
        row(f"Scan {n}: peak resident memory", fmt(peak, " MB"), "", "-", "-", "")
    try:
        rest = r.scan_key("scan10000", "ours", "rest_rss_kb", max) / 1024
        row("10,000 catalogued: resident memory at rest", fmt(rest, " MB"), "", "-", "<= 150 MB",
            "yes" if rest <= 150 else "**no**")
    except KeyError:
        pass

    # The admin page in chromium
    for n in ("3000", "10000"):
        p = f"page{n}."
        if p + "first_rows_ms" not in r.v:
            row(f"Admin page, {int(n):,} packages", "not measured", "", "", "", "")
            continue
        g = lambda key: float(r.v[p + key])
        name = f"Admin page, {int(n):,} packages"
        goal = n == "3000"

        def bound(figure, value, unit, limit):
            row(figure, fmt(value, unit), "", "-", f"<= {limit:,}{unit}" if goal else "-",
                ("yes" if value <= limit else "**no**") if goal else "")
        bound(f"{name}: first rows painted", g("first_rows_ms"), " ms", 300)
        bound(f"{name}: whole list usable", g("all_rows_ms"), " ms", 1000)
        bound(f"{name}: longest main-thread task, loading", g("longest_load_task_ms"), " ms",
              100)
        bound(f"{name}: longest main-thread task, scrolling, searching, sorting, ticking",
              g("longest_use_task_ms"), " ms", 100)
        row(f"{name}: bytes of a load (list JSON {r.v[p + 'list_json_kb']} KB)",
            fmt(g("load_kb"), " KB"), "", "-", "-", "")
        row(f"{name}: icon requests, scrolling to the end", f"{g('icons'):.0f}", "", "-",
            "rows drawn only", "")
        row(f"{name}: icon requests, the same again after a reload",
            f"{g('icons_refetched'):.0f}", "", "-", "0", "yes" if g("icons_refetched") == 0
            else "**no**")
        row(f"{name}: bytes per change", fmt(g("change_bytes"), " B"), "", "-", "-", "")
        if p + "idle_bytes_min" in r.v:
            row(f"Admin page idle: bytes per minute, both ways (over {r.v[p + 'idle_seconds']} s)",
                fmt(g("idle_bytes_min"), " B"), "", "-", "<= 400 B",
                "yes" if g("idle_bytes_min") <= 400 else "**no**")
            row("Admin page idle: bytes per minute the program sends",
                fmt(g("idle_sent_bytes_min"), " B"), "", "-", "-", "")

    # One package through the admin API beside 10,000 catalogued
    if "upload10000.listed_ms" in r.v:
        u = lambda key: float(r.v["upload10000." + key])
        row("Upload with 10,000 packages: answered (median)", fmt(u("put_ms"), " ms"), "", "-",
            "-", "")
        row("Upload with 10,000 packages: in /api/widgets and the list (worst of "
            f"{r.v['upload10000.runs']})", fmt(u("listed_max_ms"), " ms"), "", "-",
            "<= 1,000 ms", "yes" if u("listed_max_ms") <= 1000 else "**no**")
        row("Replacement with 10,000 packages (median)", fmt(u("replace_ms"), " ms"), "", "-",
            "-", "")
        row("Removal with 10,000 packages (worst)", fmt(u("remove_max_ms"), " ms"), "", "-",
            "<= 1,000 ms", "yes" if u("remove_max_ms") <= 1000 else "**no**")
    else:
        row("Upload with 10,000 packages", "not measured", "", "", "", "")

    head = ("Figure", "Tovimo", "Reference", "Ratio", "Goal", "Met")
    out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    out += ["| " + " | ".join(str(c) for c in rw) + " |" for rw in rows]
    v = r.v
    out.append("")
    out.append(f"Machine: {v.get('machine.cpus', '?')} CPUs ({v.get('machine.cpu', '?')}), "
               f"commit {v.get('machine.commit', '?')}, {v.get('machine.date', '?')}. "
               f"Scan: {v.get('scan.mode', '?')} mode. "
               f"Serving: {v.get('serve.namespace', '?')} network namespace, list "
               f"{v.get('serve.list_bytes', '?')} bytes, small package "
               f"{v.get('serve.small_bytes', '?')} bytes, big package "
               f"{v.get('serve.big_bytes', '?')} bytes, nginx worker_processes "
               f"{v.get('serve.nginx_workers', '?')}. Load average around the admin page runs: "
               f"{v.get('machine.load', '?')}, after: {v.get('machine.load.after', '?')}.")
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
