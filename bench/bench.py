#!/usr/bin/env python3
"""Whole-program figures: the sender, the window and a minimal host on the same paced line.

Every host here meets the project's receiver simulator through quorvel-paced-line, which
carries the bytes at 115200 baud 8N1 and timestamps each turnaround on the line itself. The
hosts run pinned to two processors, the line and the receivers on the others. Prints the table
and writes it to bench/RESULTS.md. Figures only: nothing here passes or fails.

  bench.py BUILD_DIR [--quick | --full] [--out FILE]
"""

import argparse
import datetime
import json
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import tty

BAUD = 115200
LINE_BPS = BAUD / 10.0  # 8N1: ten bits a byte
MAGIC_IRD = 0x04212500
LARGEST = 66_912_255
MB = 1_000_000


class Tools:
    def __init__(self, build):
        self.send = os.path.join(build, "cli", "quorvel-send")
        self.sim = os.path.join(build, "sim", "quorvel-ird-sim")
        self.line = os.path.join(build, "bench", "quorvel-paced-line")
        self.minhost = os.path.join(build, "bench", "quorvel-min-host")
        self.engine = os.path.join(build, "bench", "quorvel-engine-host")
        self.window = os.path.join(build, "bench", "quorvel-window-bench")
        # The hosts get two processors; the line, the receivers and this script the rest. Only
        # processors this process may use count: a run pinned by its caller stays where it was put.
        cpus = sorted(os.sched_getaffinity(0))
        self.host_cpus = ",".join(map(str, cpus[:2])) if len(cpus) >= 4 else None
        self.other_cpus = ",".join(map(str, cpus[2:])) if len(cpus) >= 4 else None


T = None  # Tools


def pinned(cmd, cpus):
    return (["taskset", "-c", cpus] + cmd) if cpus else cmd


def spawn(cmd, cpus=None, **kw):
    return subprocess.Popen(pinned(cmd, cpus), **kw)


def reap(p):
    """Waits for p; its exit status and its own resource use (children included)."""
    _, status, ru = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return p.returncode, ru


def cpu_of(ru):
    return ru.ru_utime + ru.ru_stime


def make_image(path, size):
    head = bytearray(64)
    struct.pack_into("<I", head, 0, MAGIC_IRD)
    struct.pack_into("<I", head, 28, size)
    with open(path, "wb") as f:
        f.write(head)
        left = size
        while left > 0:
            n = min(left, 1 << 20)
            f.write(os.urandom(n))
            left -= n
    return path


def start_sim(count, baud=0):
    p = spawn([T.sim, "--baud", str(baud), "--once", "--count", str(count)], T.other_cpus,
              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    paths = []
    while len(paths) < count:
        line = p.stdout.readline()
        if not line:
            raise RuntimeError("simulator ended early")
        if "Receiver listening on" in line:
            paths.append(line.split()[-1])
    return p, paths


def finish_sim(p, count):
    try:
        out, _ = p.communicate(timeout=15)
    except subprocess.TimeoutExpired:
        p.kill()
        out, _ = p.communicate()
    return out.count("Image verified") == count


def start_line(receivers=None, pty_lines=0):
    cmd = [T.line, "--baud", str(BAUD)]
    for r in receivers or []:
        cmd += ["--receiver", r]
    if pty_lines:
        cmd += ["--pty-lines", str(pty_lines)]
    p = spawn(cmd, T.other_cpus, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ends = []
    while True:
        line = p.stdout.readline()
        if not line:
            raise RuntimeError("paced line ended early")
        if line.startswith("ready"):
            return p, ends
        parts = line.split()
        ends.append((parts[2], parts[3]))


def finish_line(p):
    time.sleep(0.2)  # the last byte's delivery
    p.send_signal(signal.SIGTERM)
    out, _ = p.communicate(timeout=15)
    return [json.loads(l) for l in out.splitlines() if l.startswith("{")]


def line_derived(fig, data_size):
    line_bytes = fig["host_bytes"] + fig["receiver_bytes"]
    limit = line_bytes / LINE_BPS
    host_delay = fig["host_turn"]["sum_us"] / 1e6
    return {
        "wall": fig["wall_s"],
        "limit": limit,
        "host_eff": limit / (limit + host_delay),
        "share": data_size / (fig["wall_s"] * LINE_BPS) if fig["wall_s"] > 0 else 0,
        "turn_med": fig["host_turn"]["median_us"],
        "turn_p99": fig["host_turn"]["p99_us"],
        "turn_max": fig["host_turn"]["max_us"],
    }


def host_command(kind, hosts, image, seconds=None):
    """The processes of one host kind driving the given lines."""
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if kind == "send":
        cmd = [T.send, "-q", "-p", ",".join(hosts), image]
        if seconds:
            cmd[1:1] = ["--wait", str(seconds)]
        return [spawn(cmd, T.host_cpus, **quiet)]
    if kind == "min":
        return [spawn([T.minhost, h, image], T.host_cpus, **quiet) for h in hosts]
    if kind == "engine":
        return [spawn([T.engine, ",".join(hosts), image], T.host_cpus, **quiet)]
    if kind == "window":
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        cmd = [T.window, "--port", hosts[0], "--file", image]
        if seconds:
            cmd += ["--seconds", str(seconds)]
        return [spawn(cmd, T.host_cpus, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                      env=env, text=True)]
    raise ValueError(kind)


def run_hosts(kind, procs):
    """Waits for the processes: total CPU seconds, wall seconds of the work, peak RSS (KB),
    context switches, all exit codes. The window reports its own share from the click on."""
    t0 = time.monotonic()
    cpu = 0.0
    switches = 0
    rss = 0
    codes = []
    report = None
    for p in procs:
        if kind == "window":
            out = p.stdout.read()
            report = json.loads(out.strip().splitlines()[-1]) if out.strip() else None
        code, ru = reap(p)
        codes.append(code)
        cpu += cpu_of(ru)
        switches += ru.ru_nvcsw + ru.ru_nivcsw
        rss = max(rss, ru.ru_maxrss)
    wall = time.monotonic() - t0
    if report:
        cpu, wall, switches = report["cpu_s"], report["wall_s"], report["switches"]
        rss = max(rss, report["maxrss_kb"])
    return {"cpu": cpu, "wall": wall, "rss_kb": rss, "switches": switches, "codes": codes,
            "report": report}


def paced_run(kind, image, data_size, count=1):
    sim, rx = start_sim(count)
    line, ends = start_line(receivers=rx)
    run = run_hosts(kind, host_command(kind, [h for h, _ in ends], image))
    figs = finish_line(line)
    verified = finish_sim(sim, count)
    lines = [line_derived(f, data_size) for f in figs]
    ok = verified and all(c == 0 for c in run["codes"])
    why = "" if ok else "receiver verified %s, exit %s, window %s" % (
        verified, run["codes"], run["report"] and run["report"]["outcome"])
    return {"ok": ok, "why": why, "lines": lines, **run}


def silent_run(kind, image, seconds, hangup=False):
    master, slave = os.openpty()
    tty.setraw(slave)
    path = os.ttyname(slave)
    procs = host_command(kind, [path], image, seconds=seconds)
    if hangup:
        time.sleep(0.5)
        os.close(master)
        os.close(slave)
    if kind in ("min", "engine"):
        time.sleep(seconds)
        procs[0].terminate()
    t0 = time.monotonic()
    run = run_hosts(kind, procs)
    if not hangup:
        os.close(master)
        os.close(slave)
    if kind in ("min", "engine"):
        run["wall"] = seconds
    elif kind == "send":
        run["wall"] = seconds if not hangup else max(run["wall"], time.monotonic() - t0)
    return run


def unpaced_run(kind, image):
    sim, rx = start_sim(1)
    t0 = time.monotonic()
    run = run_hosts(kind, host_command(kind, rx, image))
    if kind != "window":
        run["wall"] = time.monotonic() - t0
    ok = finish_sim(sim, 1)
    return {"ok": ok and all(c == 0 for c in run["codes"]), **run}


def lrzsz_run(kind, image, data_size, workdir):
    line, ends = start_line(pty_lines=1)
    host, rx = ends[0]
    # Received files go where the image is not: rz takes the sender's name for its own.
    workdir = os.path.join(workdir, "received")
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    out = os.path.join(workdir, "received.bin")
    rfd = open(rx, "r+b", buffering=0)
    hfd = open(host, "r+b", buffering=0)
    quiet = dict(stderr=subprocess.DEVNULL, cwd=workdir)
    # The sender first, waiting; the clock starts at the receiver's first byte, so neither
    # program's start-up counts.
    if kind == "xmodem":
        send = spawn(["sx", "-k", "-q", image], None, stdin=hfd, stdout=hfd, **quiet)
        time.sleep(0.3)
        # lrzsz refuses absolute names when it runs restricted: the name is relative to workdir.
        recv = spawn(["rx", "-b", "-c", "-q", "received.bin"], None, stdin=rfd, stdout=rfd, **quiet)
    else:
        send = spawn(["sz", "-q", image], None, stdin=hfd, stdout=hfd, **quiet)
        time.sleep(0.3)
        recv = spawn(["rz", "-y", "-q"], None, stdin=rfd, stdout=rfd, **quiet)
    # Done when the receiver holds the whole file: what follows (the closing handshake, which
    # the receiver's exit can cut short by flushing its tty) is not the transfer's time.
    got = os.path.join(workdir, os.path.basename(image)) if kind == "zmodem" else out
    want = os.path.getsize(image)
    limit = time.monotonic() + data_size / LINE_BPS * 3 + 30
    end = None
    while time.monotonic() < limit and recv.poll() is None:
        if os.path.exists(got) and os.path.getsize(got) >= want:
            end = time.monotonic()
            break
        time.sleep(0.002)
    if end is None:
        end = time.monotonic()
    for p in (recv, send):
        try:
            p.wait(timeout=3)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    rfd.close()
    hfd.close()
    figs = finish_line(line)
    ok = os.path.exists(got) and os.path.getsize(got) >= os.path.getsize(image)
    with open(image, "rb") as a:
        want = a.read()
    if ok:
        with open(got, "rb") as b:
            ok = b.read(len(want)) == want
    wall = end - figs[0]["receiver_first_at_s"]
    return {"ok": ok, "share": data_size / (wall * LINE_BPS) if wall > 0 else 0, "wall": wall}


# ---------------------------------------------------------------------------------------------
# Figures


class SmokeDone(Exception):
    """The smoke run stops after the paced rows."""


class Figure:
    """Several readings of one figure: the median with the spread."""

    def __init__(self, values, fmt):
        self.values = [v for v in values if v is not None]
        self.fmt = fmt

    @property
    def median(self):
        return statistics.median(self.values) if self.values else None

    def __str__(self):
        if not self.values:
            return "n/a"
        m = self.fmt % self.median
        if len(self.values) == 1:
            return m
        return "%s [%s–%s] n=%d" % (m, self.fmt % min(self.values), self.fmt % max(self.values),
                                    len(self.values))


def fig(values, fmt):
    return Figure(values, fmt)


def main():
    global T
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--quick", action="store_true", help="one short run of each row")
    ap.add_argument("--full", action="store_true", help="1 MB paced, five runs, 20 s silent")
    ap.add_argument("--smoke", action="store_true",
                    help="a few packets through each host; exit status 1 unless all verified")
    ap.add_argument("--out", default=None, help="where the table goes (default bench/RESULTS.md)")
    a = ap.parse_args()
    T = Tools(a.build)
    if a.smoke:
        size, reps, multi_size, silent_s, unpaced_size, largest = 3_000, 1, 3_000, 1, MB, False
    elif a.quick:
        size, reps, multi_size, silent_s, unpaced_size, largest = 20_000, 1, 20_000, 2, 1 * MB, False
    elif a.full:
        size, reps, multi_size, silent_s, unpaced_size, largest = 1 * MB, 5, 1 * MB, 20, 8 * MB, True
    else:
        size, reps, multi_size, silent_s, unpaced_size, largest = 200_000, 3, 100_000, 10, 4 * MB, True
    here = os.path.dirname(os.path.abspath(__file__))
    out_path = a.out or os.path.join(here, "RESULTS.md")
    work = tempfile.mkdtemp(prefix="quorvel-bench-")
    rows = []
    notes = []

    def row(section, what, ours, floor, target, limit):
        rows.append((section, what, str(ours), str(floor), target, limit))
        print("  %-48s %-30s %-24s %s" % (what, ours, floor, target), flush=True)

    def note(text):
        notes.append(text)
        print("  note: " + text, flush=True)

    try:
        image = make_image(os.path.join(work, "paced.auc"), size)
        mimage = make_image(os.path.join(work, "multi.auc"), multi_size)
        packets = (size + 1020) // 1021
        print("paced %d bytes (%d packets), %d runs, hosts on cpus %s" %
              (size, packets, reps, T.host_cpus), flush=True)

        # (a), (b) per MB, (g): the three hosts in turn on the same line, round after round.
        runs = {"min": [], "send": [], "window": []}
        kinds = ["min", "send"] + (["window"] if os.path.exists(T.window) else [])
        for r in range(reps):
            for kind in kinds:
                res = paced_run(kind, image, size)
                if not res["ok"]:
                    note("paced %s run %d did not end verified (%s)" % (kind, r + 1, res["why"]))
                runs[kind].append(res)
                print("  run %d %-6s eff %.4f wall %.2f s cpu %.3f s" %
                      (r + 1, kind, res["lines"][0]["host_eff"], res["lines"][0]["wall"],
                       res["cpu"]), flush=True)

        def per(kind, key):
            return [x["lines"][0][key] for x in runs[kind]]

        def cpu_share(kind):
            return [100.0 * x["cpu"] / x["lines"][0]["wall"] for x in runs[kind]]

        def cpu_per_mb(kind):
            return [x["cpu"] * MB / size for x in runs[kind]]

        mn = lambda k, fmt: fig(per("min", k), fmt)
        sec = "(a) paced %d B" % size
        limit = fig(per("send", "limit"), "%.2f s")
        for kind, name in (("send", "quorvel-send"), ("window", "window")):
            if not runs[kind]:
                continue
            row(sec, "%s wall time" % name, fig(per(kind, "wall"), "%.2f s"), mn("wall", "%.2f s"),
                "—", "stop-and-wait limit %s" % limit)
        floor_eff = fig(per("min", "host_eff"), "%.4f")
        send_eff = fig(per("send", "host_eff"), "%.4f")
        row(sec, "host efficiency, quorvel-send", send_eff, floor_eff,
            "≥ floor − 0.001 (%.4f)" % (floor_eff.median - 0.001), "1")
        if runs["window"]:
            row(sec, "host efficiency, window", fig(per("window", "host_eff"), "%.4f"), floor_eff,
                "≥ quorvel-send − 0.002 (%.4f)" % (send_eff.median - 0.002), "1")
        for key, what in (("turn_med", "median"), ("turn_p99", "p99"), ("turn_max", "max")):
            floor = mn(key, "%.0f µs")
            for kind, name in (("send", "quorvel-send"), ("window", "window")):
                if not runs[kind]:
                    continue
                target = "≤ floor + 20 µs (%.0f µs)" % (floor.median + 20) if what == "median" else "—"
                if kind == "window" and what == "median":
                    target = "as quorvel-send"
                row(sec, "turnaround %s, %s" % (what, name), fig(per(kind, key), "%.0f µs"), floor,
                    target, "0")
        for kind, name in (("send", "quorvel-send"), ("window", "window")):
            if runs[kind]:
                row(sec, "share of the raw line, %s" % name, fig(per(kind, "share"), "%.4f"),
                    mn("share", "%.4f"), "≥ floor − 0.001, > ZMODEM", "0.994 (framing)")

        if a.smoke:
            raise SmokeDone()

        sec = "(b) CPU"
        for kind, name, target in (("send", "quorvel-send", "≤ 0.5 %"), ("window", "window", "—")):
            if runs[kind]:
                row(sec, "CPU during a paced transfer, %s" % name, fig(cpu_share(kind), "%.3f %%"),
                    fig(cpu_share("min"), "%.3f %%"), target, "0")
                row(sec, "CPU per paced MB, %s" % name, fig(cpu_per_mb(kind), "%.3f s"),
                    fig(cpu_per_mb("min"), "%.3f s"),
                    "≤ 0.44 s (0.5 % of 87.4 s)" if kind == "send" else "—", "0")
        for kind, name in (("min", "minimal host"), ("engine", "engine and link alone"),
                           ("send", "quorvel-send"), ("window", "window")):
            if kind == "window" and not runs["window"]:
                continue
            s = silent_run(kind, image, silent_s)
            row(sec, "calling a silent receiver %d s, %s" % (silent_s, name),
                "%.3f %% (%.0f wake-ups/s)" % (100 * s["cpu"] / s["wall"], s["switches"] / s["wall"]),
                "—", "≤ 0.2 %" if kind != "min" else "—", "0")
        h = silent_run("send", image, silent_s, hangup=True)
        row(sec, "after the line hung up, quorvel-send",
            "%.3f %% over %.1f s (%.0f wake-ups/s)" % (100 * h["cpu"] / h["wall"], h["wall"],
                                                       h["switches"] / h["wall"]),
            "—", "≤ 0.2 %", "0")

        # (c) several receivers from one sender, and as many minimal hosts, on two processors.
        sec = "(c) receivers, %d B each" % multi_size
        for count in (1, 8, 32):
            got = {}
            for kind in ("min", "engine", "send"):
                res = paced_run(kind, mimage, multi_size, count)
                if not res["ok"]:
                    note("%d receivers, %s: not every transfer ended verified" % (count, kind))
                res["effs"] = [l["host_eff"] for l in res["lines"]]
                res["share"] = 100.0 * res["cpu"] / max(l["wall"] for l in res["lines"])
                got[kind] = res
            floor = got["min"]
            for kind, name in (("send", "quorvel-send"), ("engine", "engine and link alone")):
                res = got[kind]
                row(sec, "%d receivers: host efficiency per line, %s" % (count, name),
                    fig(res["effs"], "%.4f"), fig(floor["effs"], "%.4f"),
                    "≥ floor − 0.003 (%.4f)" % (statistics.median(floor["effs"]) - 0.003), "1")
                row(sec, "%d receivers: CPU of all lines, %s" % (count, name),
                    "%.2f %% of a core" % res["share"], "%.2f %%" % floor["share"],
                    "≤ 10 %" if count == 32 else "—", "0")

        # (d) unpaced: what the engine, the link and the simulator cost on their own.
        sec = "(d) unpaced %d B" % unpaced_size
        uimage = make_image(os.path.join(work, "unpaced.auc"), unpaced_size)
        for kind, name, times in (("min", "minimal host", None),
                                  ("engine", "engine and link alone", 500),
                                  ("send", "quorvel-send", 500), ("window", "window", 100)):
            if kind == "window" and not os.path.exists(T.window):
                continue
            vals = []
            for _ in range(max(1, min(reps, 3))):
                res = unpaced_run(kind, uimage)
                if not res["ok"]:
                    note("unpaced %s did not end verified" % name)
                vals.append(unpaced_size / res["wall"] / MB)
            f = fig(vals, "%.2f MB/s")
            target = "≥ %d × line (%.2f MB/s)" % (times, times * LINE_BPS / MB) if times else "—"
            row(sec, "throughput, %s (%.0f × line)" % (name, f.median * MB / LINE_BPS), f, "—",
                target, "the pty")

        # (e) the largest image.
        if largest:
            sec = "(e) largest image %d B" % LARGEST
            big = make_image(os.path.join(work, "largest.auc"), LARGEST)
            t0 = time.monotonic()
            info = spawn([T.send, "--info", big], None, stdout=subprocess.DEVNULL)
            reap(info)
            row(sec, "quorvel-send --info (check)", "%.3f s" % (time.monotonic() - t0), "—", "—", "—")
            img_mb = LARGEST / 1024 / 1024
            for kind, name, extra in (("send", "quorvel-send", 32), ("window", "window", 64)):
                if kind == "window" and not os.path.exists(T.window):
                    continue
                res = unpaced_run(kind, big)
                if not res["ok"]:
                    note("largest image, %s: not verified" % name)
                if kind == "window":
                    row(sec, "window: click to loaded (check and load)",
                        "%.3f s" % res["report"]["load_s"], "—", "—", "—")
                row(sec, "%s: whole unpaced transfer" % name, "%.2f s" % res["wall"], "—", "—",
                    "%.0f s at the line rate" % (LARGEST * 1027 / 1021 / LINE_BPS))
                row(sec, "%s: peak resident memory" % name, "%.1f MiB" % (res["rss_kb"] / 1024),
                    "—", "≤ image + %d MiB (%.1f MiB)" % (extra, img_mb + extra),
                    "the image (%.1f MiB)" % img_mb)

        # (f) lrzsz on the same paced line.
        sec = "(f) lrzsz, paced %d B" % size
        if shutil.which("sx") and shutil.which("rz"):
            ours = fig(per("send", "share"), "%.4f")
            for kind, name in (("xmodem", "sx -k → rx (XMODEM-1K)"), ("zmodem", "sz → rz (ZMODEM)")):
                vals = []
                for _ in range(max(1, min(reps, 2))):
                    res = lrzsz_run(kind, image, size, work)
                    if not res["ok"]:
                        note("%s did not deliver the file" % name)
                    vals.append(res["share"])
                row(sec, "share of the raw line, %s" % name, fig(vals, "%.4f"), "—",
                    "quorvel-send %s" % ours, "0.994 ours (framing)")
        else:
            note("lrzsz is not installed: no (f) rows")
    except SmokeDone:
        pass
    finally:
        shutil.rmtree(work, ignore_errors=True)

    with open(out_path, "w") as f:
        f.write("# Benchmark figures\n\n")
        f.write("`./run.sh bench%s`, %s, %d processors (hosts pinned to %s), paced rows at "
                "%d baud 8N1 through `quorvel-paced-line` to `quorvel-ird-sim`. Medians "
                "[min–max] of n runs; floor = `quorvel-min-host` on the same line in the same "
                "run, interleaved.\n\n" %
                (" --quick" if a.quick else " --full" if a.full else "",
                 datetime.date.today().isoformat(), os.cpu_count(), T.host_cpus, BAUD))
        last = None
        for section, what, ours, floor, target, lim in rows:
            if section != last:
                f.write("\n### %s\n\n| figure | measured | floor (minimal host) | target | limit |\n"
                        "|---|---|---|---|---|\n" % section)
                last = section
            f.write("| %s | %s | %s | %s | %s |\n" % (what, ours, floor, target, lim))
        if notes:
            f.write("\n" + "\n".join("- " + n for n in notes) + "\n")
    print("written to %s" % out_path)
    return 1 if a.smoke and notes else 0


if __name__ == "__main__":
    sys.exit(main())
