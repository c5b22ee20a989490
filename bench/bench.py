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
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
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
    if kind in ("send", "send-plain"):
        # -q writes only the outcome; the plain lines (what a log or a pipe gets) write progress.
        cmd = [T.send] + (["-q"] if kind == "send" else []) + ["-p", ",".join(hosts), image]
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


class LineWatch:
    """Reads what a running paced line prints: when the host's first byte reached each line
    ("host K"), and at the end the figures."""

    def __init__(self, line):
        self.line = line
        self.called = set()
        self.figures = []
        self.cv = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for text in self.line.stdout:
            with self.cv:
                if text.startswith("host "):
                    self.called.add(text.split()[1])
                    self.cv.notify_all()
                elif text.startswith("{"):
                    self.figures.append(json.loads(text))

    def await_calls(self, count, limit=15):
        """Whether the host's first byte reached count lines within limit seconds."""
        with self.cv:
            return self.cv.wait_for(lambda: len(self.called) >= count, limit)

    def finish(self):
        time.sleep(0.2)  # the last byte's delivery
        self.line.send_signal(signal.SIGTERM)
        self.line.wait(timeout=15)
        self.reader.join(15)
        return self.figures


def paced_run(kind, image, data_size, count=1):
    """One paced transfer per line. cpu is the hosts' whole CPU; cpu_run leaves out what they
    took before every line had its first call (start-up: loading, parsing, opening), which
    start_cpu holds."""
    sim, rx = start_sim(count)
    line, ends = start_line(receivers=rx)
    watch = LineWatch(line)
    procs = host_command(kind, [h for h, _ in ends], image)
    start_cpu = None
    if watch.await_calls(len(ends)):
        start_cpu = 0.0
        for p in procs:
            try:
                start_cpu += proc_sample(p.pid)["cpu"]
            except OSError:
                start_cpu = None  # one has ended already: no start-up to tell apart
                break
    run = run_hosts(kind, procs)
    figs = watch.finish()
    verified = finish_sim(sim, count)
    lines = [line_derived(f, data_size) for f in figs]
    ok = verified and all(c == 0 for c in run["codes"])
    why = "" if ok else "receiver verified %s, exit %s, window %s" % (
        verified, run["codes"], run["report"] and run["report"]["outcome"])
    # The window reports its own CPU from the click on, its start-up already left out.
    if kind == "window" or start_cpu is None:
        cpu_run, start_cpu = run["cpu"], None
    else:
        cpu_run = run["cpu"] - start_cpu
    return {"ok": ok, "why": why, "lines": lines, "cpu_run": cpu_run, "start_cpu": start_cpu,
            **run}


def proc_sample(pid):
    """CPU seconds (the scheduler's own count, to the nanosecond, every thread's) and the
    voluntary and forced context switches of a running process, as /proc has them now."""
    cpu_ns, woken, forced = 0, 0, 0
    for task in os.listdir("/proc/%d/task" % pid):
        base = "/proc/%d/task/%s/" % (pid, task)
        try:
            with open(base + "schedstat") as f:
                ns = int(f.read().split()[0])
            with open(base + "status") as f:
                status = f.read()
        except OSError:
            continue  # the thread ended meanwhile
        cpu_ns += ns
        for line in status.splitlines():
            if line.startswith("voluntary_ctxt_switches:"):
                woken += int(line.split()[1])
            elif line.startswith("nonvoluntary_ctxt_switches:"):
                forced += int(line.split()[1])
    # The whole process's user and system ticks count threads that have ended too: a window
    # that lost one shows as a difference between the two counts.
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return {"cpu": cpu_ns / 1e9, "ticks": ticks, "woken": woken, "forced": forced,
            "at": time.monotonic()}


SILENT_START_LIMIT = 15  # seconds for a host to make its first call


def silent_run(kind, image, seconds, hangup=False):
    """CPU and wake-ups of a host calling a receiver that never answers, between two samples
    of /proc taken after its first call reached the line (with hangup: after the line hung up
    as well), so that the start-up (loading, parsing, opening) is not in them; the CPU it took
    to get to its first call is given apart."""
    master, slave = os.openpty()
    tty.setraw(slave)
    path = os.ttyname(slave)
    # The hosts that end by themselves are given time beyond the window; all are ended after it.
    margin = SILENT_START_LIMIT + seconds + 10
    procs = host_command(kind, [path], image, seconds=margin)
    p = procs[0]
    try:
        ready, _, _ = select.select([master], [], [], SILENT_START_LIMIT)
        if not ready:
            raise RuntimeError("%s made no call within %d s" % (kind, SILENT_START_LIMIT))
        start = proc_sample(p.pid)
        os.read(master, 4096)
        if hangup:
            os.close(master)
            os.close(slave)
            master = slave = None
            time.sleep(0.5)  # its next wait sees the hang-up
        a = proc_sample(p.pid)
        time.sleep(seconds)
        b = proc_sample(p.pid)
    finally:
        p.terminate()
        try:
            p.wait(timeout=15)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        for fd in (master, slave):
            if fd is not None:
                os.close(fd)
    wall = b["at"] - a["at"]
    return {"share": 100 * (b["cpu"] - a["cpu"]) / wall,
            "share_ticks": 100 * (b["ticks"] - a["ticks"]) / wall,
            "woken": (b["woken"] - a["woken"]) / wall, "forced": (b["forced"] - a["forced"]) / wall,
            "wall": wall, "startup_cpu": start["cpu"]}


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
    ap.add_argument("--only", default="abcdefr", metavar="SECTIONS",
                    help="only these sections, e.g. bc (the paced runs serve both a and b)")
    a = ap.parse_args()
    T = Tools(a.build)
    # Runs of the paced rows, of the silent and of the several-receiver ones.
    if a.smoke:
        size, reps, multi_size, silent_s, unpaced_size, largest = 3_000, 1, 3_000, 1, MB, False
        silent_reps, multi_reps = 1, 1
    elif a.quick:
        size, reps, multi_size, silent_s, unpaced_size, largest = 20_000, 1, 20_000, 2, 1 * MB, False
        silent_reps, multi_reps = 1, 1
    elif a.full:
        size, reps, multi_size, silent_s, unpaced_size, largest = 1 * MB, 5, 1 * MB, 20, 8 * MB, True
        silent_reps, multi_reps = 3, 2
    else:
        size, reps, multi_size, silent_s, unpaced_size, largest = 200_000, 3, 100_000, 20, 4 * MB, True
        silent_reps, multi_reps = 3, 3
    only = set(a.only)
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

        # (a), (b) per MB, (g): the hosts in turn on the same line, round after round.
        runs = {"min": [], "engine": [], "send": [], "send-plain": [], "window": []}
        kinds = ["min", "engine", "send", "send-plain"]
        kinds += ["window"] if os.path.exists(T.window) else []
        if a.smoke:
            kinds = [k for k in kinds if k not in ("engine", "send-plain")]
        if only & set("abf"):
            for r in range(reps):
                for kind in kinds:
                    res = paced_run(kind, image, size)
                    if not res["ok"]:
                        note("paced %s run %d did not end verified (%s)" % (kind, r + 1,
                                                                            res["why"]))
                    runs[kind].append(res)
                    print("  run %d %-6s eff %.4f wall %.2f s cpu %.3f s" %
                          (r + 1, kind, res["lines"][0]["host_eff"], res["lines"][0]["wall"],
                           res["cpu"]), flush=True)

        def per(kind, key):
            return [x["lines"][0][key] for x in runs[kind]]

        # From the host's first call to its end, against the line's time from its first byte:
        # the start-up is a row of its own.
        def cpu_share(kind):
            return [100.0 * x["cpu_run"] / x["lines"][0]["wall"] for x in runs[kind]]

        def cpu_per_mb(kind):
            return [x["cpu_run"] * MB / size for x in runs[kind]]

        def start_ms(kind):
            return [1000 * x["start_cpu"] for x in runs[kind] if x["start_cpu"] is not None]

        if "a" in only:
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

        if "b" in only:
            sec = "(b) CPU"
            for kind, name, target in (("send", "quorvel-send", "≤ 0.5 %"),
                                       ("send-plain", "quorvel-send writing plain lines", "—"),
                                       ("engine", "engine and link alone", "—"),
                                       ("window", "window", "—")):
                if runs[kind]:
                    row(sec, "CPU during a paced transfer, %s" % name, fig(cpu_share(kind), "%.3f %%"),
                        fig(cpu_share("min"), "%.3f %%"), target, "0")
                    row(sec, "CPU per paced MB, %s" % name, fig(cpu_per_mb(kind), "%.3f s"),
                        fig(cpu_per_mb("min"), "%.3f s"),
                        "≤ 0.44 s (0.5 % of 87.4 s)" if kind == "send" else "—", "0")
            for kind, name in (("send", "quorvel-send"), ("engine", "engine and link alone")):
                row(sec, "start-up to the first call, %s (CPU, not in the rows above)" % name,
                    fig(start_ms(kind), "%.1f ms"), fig(start_ms("min"), "%.1f ms"), "—", "0")
            # Each host in turn, round after round, from its first call on (the start-up apart).
            silent = [("min", "minimal host", False), ("engine", "engine and link alone", False),
                      ("send", "quorvel-send", False)]
            if runs["window"]:
                silent.append(("window", "window", False))
            silent.append(("send", "quorvel-send after the line hung up", True))
            got = {name: [] for _, name, _ in silent}
            for _ in range(silent_reps):
                for kind, name, hangup in silent:
                    got[name].append(silent_run(kind, image, silent_s, hangup=hangup))
            for kind, name, hangup in silent:
                res = got[name]
                what = "%s, %s" % ("after the line hung up" if hangup else "calling a silent receiver",
                                   name.replace(" after the line hung up", ""))
                row(sec, "%s, %d s" % (what, silent_s),
                    "%s, %.0f wake-ups/s (%.0f forced switches/s)" % (
                        fig([x["share"] for x in res], "%.3f %%"),
                        statistics.median(x["woken"] for x in res),
                        statistics.median(x["forced"] for x in res)),
                    "—", "≤ 0.2 %" if kind != "min" else "—", "0")
            row(sec, "start-up to the first call, quorvel-send calling a silent receiver",
                fig([1000 * x["startup_cpu"] for x in got["quorvel-send"]], "%.1f ms"),
                fig([1000 * x["startup_cpu"] for x in got["minimal host"]], "%.1f ms"), "—", "0")

        # (c) several receivers from one sender, and as many minimal hosts, on two processors.
        if "c" in only:
            sec = "(c) receivers, %d B each" % multi_size
            for count in (1, 8, 32):
                got = {"min": [], "engine": [], "send": [], "send-plain": []}
                for _ in range(multi_reps):
                    for kind in got:
                        res = paced_run(kind, mimage, multi_size, count)
                        if not res["ok"]:
                            note("%d receivers, %s: not every transfer ended verified" % (count, kind))
                        # From the first call on every line; the start-up is not the lines' cost.
                        res["share"] = 100.0 * res["cpu_run"] / max(l["wall"] for l in res["lines"])
                        got[kind].append(res)
                effs = {k: [l["host_eff"] for r in v for l in r["lines"]] for k, v in got.items()}
                share = {k: fig([r["share"] for r in v], "%.2f %%") for k, v in got.items()}
                for kind, name in (("send", "quorvel-send"),
                                   ("send-plain", "quorvel-send writing plain lines"),
                                   ("engine", "engine and link alone")):
                    row(sec, "%d receivers: host efficiency per line, %s" % (count, name),
                        fig(effs[kind], "%.4f"), fig(effs["min"], "%.4f"),
                        "≥ floor − 0.003 (%.4f)" % (statistics.median(effs["min"]) - 0.003), "1")
                    row(sec, "%d receivers: CPU of all lines, %s" % (count, name),
                        "%s of a core" % share[kind], str(share["min"]),
                        "≤ 10 %" if count == 32 else "—", "0")

        # (d) unpaced: what the engine, the link and the simulator cost on their own.
        if "d" in only:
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
        if largest and "e" in only:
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
        if "f" in only:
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

        # (r) the flash record: a row handed over by a line thread, and committed to the file.
        if "r" in only:
            sec = "(r) flash record, SQLite file"
            micro = os.path.join(os.path.dirname(T.send), "..", "bench", "quorvel_bench")
            if os.path.exists(micro):
                got = {}
                for _ in range(max(1, min(reps, 3))):
                    out = subprocess.run([micro, "--benchmark_filter=BM_Record",
                                          "--benchmark_format=json"], capture_output=True,
                                         text=True, check=True).stdout
                    for b in json.loads(out)["benchmarks"]:
                        name = b["name"].split("/")[0]
                        for key in ("queue_p99_ms", "commit_p50_ms", "commit_p99_ms", "commit_max_ms"):
                            got.setdefault((name, key), []).append(b[key])
                for name, what in (("BM_RecordRowOnePort", "one port"),
                                   ("BM_RecordRow32Ports", "32 ports side by side")):
                    if (name, "commit_p99_ms") not in got:
                        continue
                    row(sec, "%s: row handed over by the line thread, p99" % what,
                        fig(got[(name, "queue_p99_ms")], "%.3f ms"), "—", "never blocks a line", "0")
                    row(sec, "%s: row committed, median" % what,
                        fig(got[(name, "commit_p50_ms")], "%.2f ms"), "—", "—", "0")
                    row(sec, "%s: row committed, p99" % what,
                        fig(got[(name, "commit_p99_ms")], "%.2f ms"), "—",
                        "≤ 5 ms" if name == "BM_RecordRowOnePort" else "—", "0")
                    row(sec, "%s: row committed, worst" % what,
                        fig(got[(name, "commit_max_ms")], "%.2f ms"), "—", "—", "0")
            else:
                note("no quorvel_bench: no (r) rows")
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
                ((" --quick" if a.quick else " --full" if a.full else "") +
                 (" --only " + a.only if only != set("abcdefr") else ""),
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
