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
DATA_PACKET, DATA_PAYLOAD = 1027, 1021  # a data packet on the line, and the image bytes in it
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
        # A pair of hosts measured at once: each its own processor, line and receiver, the line
        # and the receiver each on a processor of its own too.
        if len(cpus) >= 6:
            self.pair = [{"host": str(cpus[k]), "line": str(cpus[2 + k]), "sim": str(cpus[4 + k])}
                         for k in (0, 1)]
        else:
            self.pair = [{"host": None, "line": None, "sim": None} for _ in (0, 1)]
        self.pair_cpus = [int(c) for slot in self.pair for c in slot.values() if c is not None]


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


SIM_MOST = 64  # receivers one simulator process runs


def start_sim(count, baud=0, cpus=None):
    """Simulated receivers, one session each: the processes (as many as count needs) and the
    receivers' pty paths."""
    procs, paths = [], []
    for first in range(0, count, SIM_MOST):
        n = min(SIM_MOST, count - first)
        p = spawn([T.sim, "--baud", str(baud), "--once", "--count", str(n)], cpus or T.other_cpus,
                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        procs.append(p)
        got, said = 0, []
        while got < n:
            line = p.stdout.readline()
            if not line:
                raise RuntimeError("simulator ended early: %s" % " ".join(said[-3:]))
            said.append(line.strip())
            if "Receiver listening on" in line:
                paths.append(line.split()[-1])
                got += 1
    return procs, paths


def finish_sim(procs, count, timeout=15):
    """Whether every receiver verified its image."""
    verified = 0
    for p in procs:
        try:
            out, _ = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            out, _ = p.communicate()
        verified += out.count("Image verified")
    return verified == count


def start_line(receivers=None, pty_lines=0, cpus=None):
    cmd = [T.line, "--baud", str(BAUD)]
    for r in receivers or []:
        cmd += ["--receiver", r]
    if pty_lines:
        cmd += ["--pty-lines", str(pty_lines)]
    p = spawn(cmd, cpus or T.other_cpus, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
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


def host_command(kind, hosts, image, seconds=None, cpus=None, env=None):
    """The processes of one host kind driving the given lines."""
    cpus = cpus or T.host_cpus
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    if kind in ("send", "send-plain"):
        # -q writes only the outcome; the plain lines (what a log or a pipe gets) write progress.
        cmd = [T.send] + (["-q"] if kind == "send" else []) + ["-p", ",".join(hosts), image]
        if seconds:
            cmd[1:1] = ["--wait", str(seconds)]
        return [spawn(cmd, cpus, **quiet)]
    if kind == "station":
        # Never back to calling while the bench runs: after its transfer each port waits for its
        # unit to be swapped, and the line stays empty.
        cmd = [T.send, "--station", image, "--port", ",".join(hosts), "--swap-gap", "3600"]
        return [spawn(cmd, cpus, **quiet)]
    if kind == "min":
        return [spawn([T.minhost, h, image], cpus, **quiet) for h in hosts]
    if kind == "engine":
        return [spawn([T.engine, ",".join(hosts), image], cpus, **quiet)]
    if kind == "window":
        env = dict(env or os.environ, QT_QPA_PLATFORM="offscreen")
        cmd = [T.window, "--port", hosts[0], "--file", image]
        if seconds:
            cmd += ["--seconds", str(seconds)]
        return [spawn(cmd, cpus, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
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
        """The lines' figures, and the line's own CPU seconds."""
        time.sleep(0.2)  # the last byte's delivery
        self.line.send_signal(signal.SIGTERM)
        try:
            _, ru = reap(self.line)
            cpu = cpu_of(ru)
        except ChildProcessError:
            cpu = None
        self.reader.join(15)
        self.cpu = cpu
        return self.figures


class PacedRun:
    """One paced transfer per line, in steps, so that two can run at once. cpu is the hosts'
    whole CPU; cpu_run leaves out what they took before every line had its first call
    (start-up: loading, parsing, opening), which start_cpu holds."""

    def __init__(self, kind, image, data_size, count=1, slot=None):
        self.kind, self.image, self.data_size, self.count = kind, image, data_size, count
        self.slot = slot or {}
        self.sim, rx = start_sim(count, cpus=self.slot.get("sim"))
        line, self.ends = start_line(receivers=rx, cpus=self.slot.get("line"))
        self.watch = LineWatch(line)

    def launch(self):
        self.procs = host_command(self.kind, [h for h, _ in self.ends], self.image,
                                  cpus=self.slot.get("host"))

    def called(self):
        """Waits for every line's first call, then takes the hosts' CPU so far."""
        self.start_cpu = None
        if self.watch.await_calls(len(self.ends)):
            self.start_cpu = 0.0
            for p in self.procs:
                try:
                    self.start_cpu += proc_sample(p.pid)["cpu"]
                except OSError:
                    self.start_cpu = None  # one has ended already: no start-up to tell apart
                    break

    def finish(self):
        kind, start_cpu = self.kind, self.start_cpu
        run = run_hosts(kind, self.procs)
        figs = self.watch.finish()
        verified = finish_sim(self.sim, self.count)
        lines = [line_derived(f, self.data_size) for f in figs]
        ok = verified and all(c == 0 for c in run["codes"]) and len(lines) == self.count
        why = "" if ok else "receiver verified %s, exit %s, window %s" % (
            verified, run["codes"], run["report"] and run["report"]["outcome"])
        # The window reports its own CPU from the click on, its start-up already left out.
        if kind == "window" or start_cpu is None:
            cpu_run, start_cpu = run["cpu"], None
        else:
            cpu_run = run["cpu"] - start_cpu
        return {"ok": ok, "why": why, "lines": lines, "cpu_run": cpu_run, "start_cpu": start_cpu,
                "line_cpu": self.watch.cpu, **run}


def paced_run(kind, image, data_size, count=1):
    run = PacedRun(kind, image, data_size, count)
    run.launch()
    run.called()
    return run.finish()


def cpu_times(cpus):
    """Per processor, from /proc/stat: (steal, all) in ticks."""
    got = {}
    with open("/proc/stat") as f:
        for text in f:
            name = text.split()[0]
            if name.startswith("cpu") and name != "cpu" and int(name[3:]) in cpus:
                ticks = [int(x) for x in text.split()[1:]]
                # user nice system idle iowait irq softirq steal (guest time is in user already)
                got[int(name[3:])] = (ticks[7], sum(ticks[:8]))
    return got


def steal_share(before, after):
    """The hypervisor's steal between two cpu_times, in % of those processors' time."""
    steal = sum(after[c][0] - before[c][0] for c in after if c in before)
    total = sum(after[c][1] - before[c][1] for c in after if c in before)
    return 100.0 * steal / total if total > 0 else 0.0


STEAL_LIMIT = 5.0  # % a round may lose to the hypervisor and still count


def paired_run(kind, image, data_size, swap):
    """Our host and the floor host at once, each on its own processor, line and receiver; swap
    gives each the other's. Both results and the round's steal (%) on those processors."""
    slots = T.pair[::-1] if swap else T.pair
    before = cpu_times(T.pair_cpus)
    ours = PacedRun(kind, image, data_size, slot=slots[0])
    floor = PacedRun("min", image, data_size, slot=slots[1])
    ours.launch()
    floor.launch()
    ours.called()
    floor.called()
    got_ours, got_floor = ours.finish(), floor.finish()
    return got_ours, got_floor, steal_share(before, cpu_times(T.pair_cpus))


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


def sample_all(procs):
    """proc_sample summed over the processes, at one moment."""
    cpu, at = 0.0, time.monotonic()
    for p in procs:
        try:
            cpu += proc_sample(p.pid)["cpu"]
        except OSError:
            pass  # it has ended: its CPU is no longer in /proc
    return {"cpu": cpu, "at": at}


def share_between(a, b):
    return 100.0 * (b["cpu"] - a["cpu"]) / (b["at"] - a["at"]) if b["at"] > a["at"] else 0.0


def stop(procs, limit=15):
    """Ends the processes (SIGTERM, then SIGKILL) and reaps them: their peak resident KiB.
    Signalled and waited for by pid: Popen's own poll would reap them without their usage."""
    for p in procs:
        if p.returncode is None:
            os.kill(p.pid, signal.SIGTERM)
    rss = 0
    end = time.monotonic() + limit
    for p in procs:
        while p.returncode is None:
            pid, status, ru = os.wait4(p.pid, os.WNOHANG)
            if pid:
                p.returncode = os.waitstatus_to_exitcode(status)
                rss = max(rss, ru.ru_maxrss)
            elif time.monotonic() > end:
                os.kill(p.pid, signal.SIGKILL)
                end = time.monotonic() + limit
            else:
                time.sleep(0.01)
    return rss


def station_run(kind, image, data_size, count, wait_s, env):
    """count paced lines and receivers, one unit each. The hosts' CPU while every line
    transfers (between two samples inside every transfer), and for the station, while every
    port waits for its unit to be swapped (its line empty after the transfer)."""
    sim, rx = start_sim(count)
    line, ends = start_line(receivers=rx)
    watch = LineWatch(line)
    procs = host_command(kind, [h for h, _ in ends], image, env=env)
    paced_s = data_size * (DATA_PACKET / DATA_PAYLOAD) / LINE_BPS
    got = {"transfer": None, "waiting": None}
    if watch.await_calls(count):
        time.sleep(0.1 * paced_s)
        a = sample_all(procs)
        time.sleep(0.6 * paced_s)
        got["transfer"] = share_between(a, sample_all(procs))
    # The receivers end with their one session; the station's ports are then waiting.
    verified = finish_sim(sim, count, timeout=paced_s + 30)
    if kind == "station":
        time.sleep(1.0)  # each unit's record row is committed, each port in its wait
        a = sample_all(procs)
        time.sleep(wait_s)
        got["waiting"] = share_between(a, sample_all(procs))
        # One stop lets running transfers finish; none runs now.
        procs[0].send_signal(signal.SIGTERM)
        try:
            procs[0].wait(timeout=15)
        except subprocess.TimeoutExpired:
            pass
    codes = []
    for p in procs:
        try:
            p.wait(timeout=15)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        codes.append(p.returncode)
    figs = watch.finish()
    got["ok"] = verified and all(c == 0 for c in codes)
    got["effs"] = [line_derived(f, data_size)["host_eff"] for f in figs]
    return got


def bare_lines(count):
    """count pseudo-terminals with nothing on the far side: (masters, slaves, paths)."""
    masters, slaves, paths = [], [], []
    for _ in range(count):
        m, sl = os.openpty()
        tty.setraw(sl)
        masters.append(m)
        slaves.append(sl)
        paths.append(os.ttyname(sl))
    return masters, slaves, paths


def await_bytes(masters, limit):
    """Waits until every master has had a byte (each read then); whether they all did."""
    left = set(masters)
    end = time.monotonic() + limit
    while left and time.monotonic() < end:
        ready, _, _ = select.select(list(left), [], [], max(0.0, end - time.monotonic()))
        for m in ready:
            os.read(m, 4096)
            left.discard(m)
    return not left


def calling_run(kind, image, count, seconds, env=None):
    """The hosts' CPU (% of a core) while they call count empty lines, from the moment every
    line had its first call; and their peak resident KiB."""
    masters, slaves, paths = bare_lines(count)
    procs = host_command(kind, paths, image, seconds=SILENT_START_LIMIT + seconds + 10, env=env)
    share = None
    try:
        if await_bytes(masters, SILENT_START_LIMIT):
            a = sample_all(procs)
            time.sleep(seconds)
            share = share_between(a, sample_all(procs))
    finally:
        rss = stop(procs)
        for fd in masters + slaves:
            os.close(fd)
    return {"share": share, "rss_kb": rss}


def first_call_ms(kind, image):
    """Milliseconds from starting the host to its first byte on an empty line."""
    masters, slaves, paths = bare_lines(1)
    t0 = time.monotonic()
    procs = host_command(kind, paths, image, seconds=SILENT_START_LIMIT + 5)
    try:
        ready, _, _ = select.select(masters, [], [], SILENT_START_LIMIT)
        ms = 1000 * (time.monotonic() - t0) if ready else None
    finally:
        stop(procs)
        for fd in masters + slaves:
            os.close(fd)
    return ms


# ---------------------------------------------------------------------------------------------
# Figures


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


ALL_SECTIONS = "abcstdefr"
NICE = -10


def main():
    global T
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--quick", action="store_true", help="one short run of each row")
    ap.add_argument("--full", action="store_true", help="1 MB paced, five runs, 20 s silent")
    ap.add_argument("--smoke", action="store_true",
                    help="a few packets through each host; exit status 1 unless all verified")
    ap.add_argument("--out", default=None, help="where the table goes (default bench/RESULTS.md)")
    ap.add_argument("--only", default=ALL_SECTIONS, metavar="SECTIONS",
                    help="only these sections, e.g. bc (the paced runs serve both a and b)")
    a = ap.parse_args()
    T = Tools(a.build)
    # On a shared machine the others' builds would otherwise delay every wake-up of the hosts,
    # the line and the receivers alike: ours and the floor's run ahead of them (inherited by
    # every process started here) where that is allowed.
    try:
        os.nice(NICE)
        priority = "at nice %d" % NICE
    except OSError:
        priority = "at the default priority (nice %d was not allowed)" % NICE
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
        silent_reps, multi_reps = 2, 3
    # Receivers from one sender; the station's ports, its runs and its wait; the start-up's
    # image sizes and runs.
    multi_counts = (1, 4) if a.smoke else (1, 32, 128) if a.quick else (1, 8, 32, 64, 128)
    station_ports = 4 if a.smoke else 32
    station_reps = 1 if a.smoke or a.quick else 2
    startup_sizes = [MB] if a.smoke else [MB, 8 * MB] + ([LARGEST] if largest else [])
    startup_reps = 1 if a.smoke else 3 if a.quick else 5
    # The smoke run: every tool and every kind of run once, at its smallest.
    only = set(a.only if a.only != ALL_SECTIONS or not a.smoke else "acst")
    here = os.path.dirname(os.path.abspath(__file__))
    out_path = a.out or os.path.join(here, "RESULTS.md")
    work = tempfile.mkdtemp(prefix="quorvel-bench-")
    rows = []
    notes = []

    loads = [os.getloadavg()[0]]
    all_cpus = set(os.sched_getaffinity(0))
    run_ticks = cpu_times(all_cpus)

    def row(section, what, ours, floor, target, limit):
        loads.append(os.getloadavg()[0])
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
        # Each of our hosts beside the floor host, both at once, round after round, their places
        # swapped every round; a round the hypervisor took more than STEAL_LIMIT % of is
        # dropped and run again (at most as many times again).
        kinds = ["engine", "send", "send-plain"]
        kinds += ["window"] if os.path.exists(T.window) else []
        if a.smoke:
            kinds = [k for k in kinds if k not in ("engine", "send-plain")]
        every = ["min", "engine", "send", "send-plain", "window"]
        runs = {k: [] for k in every}
        floors = {k: [] for k in every}  # the floor's run beside each of ours
        steals, dropped = [], []
        if only & set("abf"):
            for r in range(2 * reps):
                for kind in kinds:
                    if len(runs[kind]) >= reps:
                        continue
                    ours, floor, steal = paired_run(kind, image, size, swap=r % 2 == 1)
                    for res, who in ((ours, kind), (floor, "min beside " + kind)):
                        if not res["ok"]:
                            note("paced %s round %d did not end verified (%s)" % (who, r + 1,
                                                                                res["why"]))
                    print("  round %d %-10s eff %.4f (floor %.4f) turnaround median %.0f µs "
                          "(floor %.0f µs) cpu %.3f s, steal %.1f %%%s" %
                          (r + 1, kind, ours["lines"][0]["host_eff"], floor["lines"][0]["host_eff"],
                           ours["lines"][0]["turn_med"], floor["lines"][0]["turn_med"], ours["cpu"],
                           steal, ", dropped" if steal > STEAL_LIMIT else ""), flush=True)
                    if steal > STEAL_LIMIT:
                        dropped.append(steal)
                        continue
                    steals.append(steal)
                    runs[kind].append(ours)
                    floors[kind].append(floor)
                    runs["min"].append(floor)

        def per(kind, key, source=None):
            return [x["lines"][0][key] for x in (source or runs)[kind]]

        def paired(kind, key):
            """Ours minus the floor's beside it, round by round."""
            return [o["lines"][0][key] - f["lines"][0][key]
                    for o, f in zip(runs[kind], floors[kind])]

        # From the host's first call to its end, against the line's time from its first byte:
        # the start-up is a row of its own.
        def cpu_share(kind):
            return [100.0 * x["cpu_run"] / x["lines"][0]["wall"] for x in runs[kind]]

        def cpu_per_mb(kind):
            return [x["cpu_run"] * MB / size for x in runs[kind]]

        def start_ms(kind):
            return [1000 * x["start_cpu"] for x in runs[kind] if x["start_cpu"] is not None]

        if "a" in only and runs["send"]:
            sec = "(a) paced %d B, each beside the floor host at once" % size
            limit = fig(per("send", "limit"), "%.2f s")
            shown = [(k, n) for k, n in (("send", "quorvel-send"), ("window", "window")) if runs[k]]
            for kind, name in shown:
                row(sec, "%s wall time" % name, fig(per(kind, "wall"), "%.2f s"),
                    fig(per(kind, "wall", floors), "%.2f s"), "—", "stop-and-wait limit %s" % limit)
            send_eff = fig(per("send", "host_eff"), "%.4f")
            for kind, name in shown:
                floor_eff = fig(per(kind, "host_eff", floors), "%.4f")
                target = ("≥ floor − 0.001 (%.4f)" % (floor_eff.median - 0.001) if kind == "send"
                          else "≥ quorvel-send − 0.002 (%.4f)" % (send_eff.median - 0.002))
                row(sec, "host efficiency, %s" % name, fig(per(kind, "host_eff"), "%.4f"),
                    floor_eff, target, "1")
            send_med = fig(per("send", "turn_med"), "%.0f µs")
            send_p99 = fig(per("send", "turn_p99"), "%.0f µs")
            for key, what in (("turn_med", "median"), ("turn_p99", "p99"), ("turn_max", "max")):
                for kind, name in shown:
                    target = "—"
                    if kind == "window" and what == "median":
                        target = "≤ quorvel-send + 10 µs (%.0f µs)" % (send_med.median + 10)
                    elif kind == "window" and what == "p99":
                        target = "≤ quorvel-send + 0.5 ms (%.0f µs)" % (send_p99.median + 500)
                    row(sec, "turnaround %s, %s" % (what, name), fig(per(kind, key), "%.0f µs"),
                        fig(per(kind, key, floors), "%.0f µs"), target, "0")
            for kind, name in shown:
                row(sec, "turnaround median, %s − the floor's beside it, round by round" % name,
                    fig(paired(kind, "turn_med"), "%+.0f µs"), "0",
                    "≤ +10 µs" if kind == "send" else "—", "0")
            for kind, name in shown:
                row(sec, "share of the raw line, %s" % name, fig(per(kind, "share"), "%.4f"),
                    fig(per(kind, "share", floors), "%.4f"), "≥ floor − 0.001, > ZMODEM",
                    "0.994 (framing)")
            row(sec, "hypervisor steal on the pair's 6 processors, per round kept",
                fig(steals, "%.2f %%"), "—", "≤ %.0f %% (%d rounds above it dropped)" % (
                    STEAL_LIMIT, len(dropped)), "0")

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
                        {"send": "≤ 0.44 s (0.5 % of 87.4 s)",
                         "window": "≤ 1.0 s (offscreen: no X server to add)"}.get(kind, "—"), "0")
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

        # (c) several receivers from one sender, and as many minimal hosts, on two processors;
        # the line carries them all on one thread of its own.
        if "c" in only:
            sec = "(c) receivers, %d B each" % multi_size
            one_line = None
            for count in multi_counts:
                got = {"min": [], "send": []}
                if count <= 32:
                    got.update({"engine": [], "send-plain": []})
                for _ in range(multi_reps):
                    for kind in got:
                        res = paced_run(kind, mimage, multi_size, count)
                        if not res["ok"]:
                            note("%d receivers, %s: not every transfer ended verified (%s)" % (
                                count, kind, res["why"]))
                        # From the first call on every line; the start-up is not the lines' cost.
                        walls = [l["wall"] for l in res["lines"]] or [0]
                        res["share"] = 100.0 * res["cpu_run"] / max(max(walls), 1e-9)
                        res["line_share"] = (100.0 * res["line_cpu"] / max(walls)
                                             if res["line_cpu"] is not None and max(walls) > 0
                                             else None)
                        got[kind].append(res)
                        print("  %d receivers %-10s eff %.4f cpu %.2f %% line %s" % (
                            count, kind,
                            statistics.median([l["host_eff"] for l in res["lines"]] or [0]),
                            res["share"], res["line_share"]), flush=True)
                effs = {k: [l["host_eff"] for r in v for l in r["lines"]] for k, v in got.items()}
                share = {k: fig([r["share"] for r in v], "%.2f %%") for k, v in got.items()}
                if count == 1:
                    one_line = effs["min"]
                for kind, name in (("send", "quorvel-send"),
                                   ("send-plain", "quorvel-send writing plain lines"),
                                   ("engine", "engine and link alone")):
                    if kind not in got:
                        continue
                    row(sec, "%d receivers: host efficiency per line, %s" % (count, name),
                        fig(effs[kind], "%.4f"), fig(effs["min"], "%.4f"),
                        "≥ floor − 0.003 (%.4f)" % (statistics.median(effs["min"] or [0]) - 0.003),
                        "1")
                    row(sec, "%d receivers: CPU of all lines, %s" % (count, name),
                        "%s of a core" % share[kind], str(share["min"]),
                        "≤ 10 %" if count == 32 else "—", "0")
                if count == max(multi_counts) and count > 1:
                    # The line is not what is measured: as many minimal hosts as lines, on two
                    # processors, each as efficient as one alone.
                    row(sec, "%d minimal hosts on 2 processors: host efficiency per line" % count,
                        fig(effs["min"], "%.4f"),
                        "one line: %s" % fig(one_line or [], "%.4f"),
                        "≥ one line's − 0.003 (%.4f)" % (statistics.median(one_line) - 0.003)
                        if one_line else "—", "1")
                    row(sec, "%d receivers: the paced line's own CPU (one thread)" % count,
                        fig([r["line_share"] for v in got.values() for r in v], "%.2f %%"),
                        "—", "—", "0")

        # (s) the station: every port transferring, then every port waiting for its unit to be
        # swapped, then every port calling an empty line; the floor is as many minimal hosts.
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "station-data"))
        if "s" in only:
            sec = "(s) station, %d ports, %d B each" % (station_ports, multi_size)
            got = {"station": [], "min": []}
            calling = {"station": [], "min": []}
            for _ in range(station_reps):
                for kind in got:
                    res = station_run(kind, mimage, multi_size, station_ports, silent_s, env)
                    if not res["ok"]:
                        note("station, %s: not every unit ended verified" % kind)
                    got[kind].append(res)
                    print("  station %-7s transfer %s %% waiting %s %%" % (
                        kind, res["transfer"], res["waiting"]), flush=True)
                for kind in calling:
                    calling[kind].append(calling_run(kind, mimage, station_ports, silent_s, env))
            floor_eff = fig([e for r in got["min"] for e in r["effs"]], "%.4f")
            row(sec, "host efficiency per line, station", fig([e for r in got["station"]
                                                                for e in r["effs"]], "%.4f"),
                floor_eff, "≥ floor − 0.003 (%.4f)" % ((floor_eff.median or 0) - 0.003), "1")
            idle_floor = "%s (minimal hosts calling)" % fig(
                [r["share"] for r in calling["min"]], "%.3f %%")
            row(sec, "station CPU while all %d transfer" % station_ports,
                "%s of a core" % fig([r["transfer"] for r in got["station"]], "%.2f %%"),
                fig([r["transfer"] for r in got["min"]], "%.2f %%"), "≤ 10 %", "0")
            row(sec, "station CPU while all %d wait for their unit to be swapped, %d s"
                % (station_ports, silent_s),
                fig([r["waiting"] for r in got["station"]], "%.3f %%"), idle_floor, "≤ 0.5 %", "0")
            row(sec, "station CPU while all %d call empty lines, %d s" % (station_ports, silent_s),
                fig([r["share"] for r in calling["station"]], "%.3f %%"), idle_floor, "≤ 0.5 %",
                "0")

        # (t) the start: from starting the host to its first connect request on an empty line,
        # for images up to the largest.
        big = os.path.join(work, "largest.auc")
        if "t" in only:
            sec = "(t) start-up: first connect request after start"
            for data_size in startup_sizes:
                path = big if data_size == LARGEST else os.path.join(work, "start.auc")
                if not os.path.exists(path) or os.path.getsize(path) != data_size + 64:
                    make_image(path, data_size)
                got = {"send": [], "min": []}
                for _ in range(startup_reps):
                    for kind in got:
                        got[kind].append(first_call_ms(kind, path))
                row(sec, "%d B image, quorvel-send" % data_size, fig(got["send"], "%.1f ms"),
                    fig(got["min"], "%.1f ms"), "≤ 50 ms", "0")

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
            if not os.path.exists(big):
                make_image(big, LARGEST)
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
            # 32 ports on one image: it is read once, whatever the number of ports.
            floor = calling_run("min", big, 1, 2)
            for kind, name in (("send", "quorvel-send"), ("station", "station")):
                res = calling_run(kind, big, 32, 2, env)
                row(sec, "%s, 32 ports calling: peak resident memory" % name,
                    "%.1f MiB" % (res["rss_kb"] / 1024),
                    "%.1f MiB (one port)" % (floor["rss_kb"] / 1024),
                    "≤ image + 64 MiB (%.1f MiB)" % (img_mb + 64), "the image (%.1f MiB)" % img_mb)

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
    finally:
        shutil.rmtree(work, ignore_errors=True)

    with open(out_path, "w") as f:
        f.write("# Benchmark figures\n\n")
        f.write("`./run.sh bench%s`, %s, %d processors (hosts pinned to %s), paced rows at "
                "%d baud 8N1 through `quorvel-paced-line` to `quorvel-ird-sim`. Medians "
                "[min–max] of n runs; floor = `quorvel-min-host` in the same run: in (a) at "
                "the same time on a processor, line and receiver of its own (places swapped "
                "every round), elsewhere interleaved.\n\n" %
                ((" --quick" if a.quick else " --full" if a.full else "") +
                 (" --only " + a.only if only != set(ALL_SECTIONS) else ""),
                 datetime.date.today().isoformat(), os.cpu_count(), T.host_cpus, BAUD))
        f.write("The machine is shared: load average (1 min) %.1f to %.1f during the run, "
                "the hypervisor's steal %.2f %% of all processors' time over it; every process "
                "of the run %s.\n" % (min(loads), max(loads),
                                       steal_share(run_ticks, cpu_times(all_cpus)), priority))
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
