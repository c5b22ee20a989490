#!/usr/bin/env python3
"""Every --json run of quorvel-send, whatever ends it, against the schema in docs/: a table of
runs (a whole transfer to the simulated receiver, a refused image, a port that will not open,
usage errors found after the options were read, a run whose --timeout runs out, a log that
cannot be written, --info of a good and a refused image, --list-ports, and the flash record's
listing of a recorded run), and a station that flashes one unit and is stopped. Each line must
be one object the schema accepts; each port of a run must begin with a start record and end with
an outcome record whose exit status is the program's. The station's outcome record has the
fields of the sender's, and its unit.

    json_schema_test.py QUORVEL_SEND QUORVEL_IRD_SIM SCHEMA
"""
import json
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time

import jsonschema

SEND, SIM, SCHEMA = sys.argv[1:4]
# Windows builds keep no flash record; this test runs the Linux sender, which does.
RECORDS = sys.platform.startswith("linux")
MAGIC_IRD_UPGRADE = 0x04212500
TIMEOUT = 60


def image(path, size, magic=MAGIC_IRD_UPGRADE):
    header = bytearray(64)
    struct.pack_into("<I", header, 0, magic)
    struct.pack_into("<I", header, 28, size)
    with open(path, "wb") as f:
        f.write(bytes(header) + bytes((i * 7 + 3) & 255 for i in range(size)))
    return path


class Receiver:
    """The project's simulator on a pseudo-terminal, reached through a link."""

    def __init__(self, scratch, *options, once=True):
        self.link = os.path.join(scratch, "ird%d" % len(os.listdir(scratch)))
        self.proc = subprocess.Popen([SIM, "--link", self.link, *(["--once"] if once else []),
                                      *options],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.link):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("the simulator did not come up")
            time.sleep(0.02)

    def close(self):
        self.proc.kill()
        self.proc.wait()


def check_lines(validator, text, problems):
    """The records of text, each line checked against the schema."""
    records = []
    for line in text.splitlines():
        try:
            record = json.loads(line)
        except ValueError:
            problems.append("not JSON: %r" % line)
            continue
        for error in validator.iter_errors(record):
            problems.append("%s: %s in %s" % (
                "/".join(str(p) for p in error.absolute_path) or "record",
                error.message, line))
        records.append(record)
    return records


def station_run(validator, scratch, good, sender_outcome):
    """A station on one simulated bench: its first unit flashed, then Ctrl-C. The problems found."""
    problems = []
    bench = Receiver(scratch, "--units", "2", "--swap-gap", "30", once=False)
    env = dict(os.environ, XDG_DATA_HOME=scratch)
    proc = subprocess.Popen([SEND, "--station", good, "--port", bench.link, "--json"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            errors="replace")
    lines = []
    try:
        deadline = time.monotonic() + TIMEOUT
        # Line by line until the unit's outcome: the station runs until it is stopped.
        for line in proc.stdout:
            lines.append(line)
            if '"event":"outcome"' in line or time.monotonic() > deadline:
                break
        proc.send_signal(signal.SIGINT)
        rest, err = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        rest, err = proc.communicate()
        problems.append("the station did not stop")
    finally:
        bench.close()
    if proc.returncode != 0:
        problems.append("exit %d, not 0" % proc.returncode)
    records = check_lines(validator, "".join(lines) + rest, problems)
    units = [r for r in records if "unit" in r]
    if not units or units[0].get("event") != "start":
        problems.append("the unit's records do not begin with start")
    outcomes = [r for r in units if r.get("event") == "outcome"]
    if len(outcomes) != 1:
        problems.append("%d outcome records, not 1" % len(outcomes))
    elif sender_outcome is None:
        problems.append("no sender's outcome to compare with")
    else:
        # The same fields, in the same order, as the sender's own record of a transfer.
        fields = [k for k in outcomes[0] if k != "unit"]
        if fields != list(sender_outcome):
            problems.append("outcome fields %s, the sender's %s" % (fields, list(sender_outcome)))
        if outcomes[0].get("outcome") != "success":
            problems.append("outcome %s" % outcomes[0].get("outcome"))
    if not records or records[-1].get("event") != "station_totals":
        problems.append("no station_totals at the end")
    return problems, len(records), err


def main():
    with open(SCHEMA) as f:
        validator = jsonschema.Draft202012Validator(json.load(f))
    failures = []
    sender_outcome = None
    with tempfile.TemporaryDirectory() as scratch:
        good = image(os.path.join(scratch, "upgrade.auc"), 3000)
        bad = os.path.join(scratch, "garbage.auc")
        with open(bad, "wb") as f:
            f.write(b"no image at all")
        missing_port = os.path.join(scratch, "no-such-port")
        receivers = []

        def receiver(*options):
            r = Receiver(scratch, *options)
            receivers.append(r)
            return r.link

        # name, arguments, environment changes, expected exit status, whether it is a run
        # (start ... outcome per port) or a one-object-a-line listing
        cases = [
            ("whole transfer", lambda: ["--json", "--port", receiver(), good], {}, 0, True),
            ("two receivers", lambda: ["--json", "--port", receiver() + "," + receiver(), good],
             {}, 0, True),
            ("image refused", lambda: ["--json", "--port", missing_port, bad], {}, 3, True),
            ("port not open", lambda: ["--json", "--port", missing_port, good], {}, 4, True),
            ("no port named", lambda: ["--json", good], {"QUORVEL_PORT": None}, 64, True),
            ("port named twice", lambda: ["--json", "--port", missing_port + "," + missing_port,
                                          good], {}, 64, True),
            ("no FILE", lambda: ["--json", "--port", missing_port], {}, 64, True),
            ("log not writable", lambda: ["--json", "--log", os.path.join(scratch, "no", "log"),
                                          "--port", missing_port, good], {}, 64, True),
            ("timeout", lambda: ["--json", "--timeout", "0.5", "--port",
                                 receiver("--power-on-after", "30"), good], {}, 2, True),
            ("info of an image", lambda: ["--json", "--info", good], {}, 0, False),
            ("info of a refused image", lambda: ["--json", "--info", bad], {}, 3, False),
            ("ports", lambda: ["--json", "--list-ports"], {}, 0, False),
        ]
        if RECORDS:
            record_file = os.path.join(scratch, "record.sqlite")
            cases += [
                ("recorded transfer", lambda: ["--json", "--record", record_file, "--port", receiver(),
                                               good], {}, 0, True),
                ("history", lambda: ["--json", "--history", "--record", record_file], {}, 0, False),
            ]
        for name, args, env_change, want_exit, is_run in cases:
            env = dict(os.environ)
            for k, v in env_change.items():
                if v is None:
                    env.pop(k, None)
                else:
                    env[k] = v
            try:
                proc = subprocess.run([SEND, *args()], env=env, capture_output=True,
                                      timeout=TIMEOUT, text=True, errors="replace")
            finally:
                for r in receivers:
                    r.close()
                receivers.clear()
            problems = []
            if proc.returncode != want_exit:
                problems.append("exit %d, not %d" % (proc.returncode, want_exit))
            records = check_lines(validator, proc.stdout, problems)
            if name == "whole transfer":
                sender_outcome = next((r for r in records if r.get("event") == "outcome"), None)
            if not records and name != "ports":
                problems.append("no record at all")
            if name == "history" and records:
                rows = records[0].get("rows", [])
                if len(records) != 1 or len(rows) != 1 or rows[0].get("outcome") != "success":
                    problems.append("not one document with the one recorded success: %r" % records)
            if is_run:
                by_port = {}
                for r in records:
                    if "port" in r:
                        by_port.setdefault(r["port"], []).append(r)
                if not by_port:
                    problems.append("no port's records")
                for port, rs in by_port.items():
                    if rs[0].get("event") != "start":
                        problems.append("%r begins with %s" % (port, rs[0].get("event")))
                    if rs[-1].get("event") != "outcome":
                        problems.append("%r ends with %s" % (port, rs[-1].get("event")))
                    elif want_exit != 0 and rs[-1]["exit_status"] != want_exit:
                        problems.append("%r outcome exit_status %d" % (port, rs[-1]["exit_status"]))
            if problems:
                failures.append(name)
                print("FAIL %s:\n  %s\n  stderr: %s" % (name, "\n  ".join(problems), proc.stderr.strip()))
            else:
                print("ok   %s: %d records" % (name, len(records)))
        problems, count, err = station_run(validator, scratch, good, sender_outcome)
        if problems:
            failures.append("station")
            print("FAIL station:\n  %s\n  stderr: %s" % ("\n  ".join(problems), err.strip()))
        else:
            print("ok   station: %d records" % count)
    if failures:
        print("failed: " + ", ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
