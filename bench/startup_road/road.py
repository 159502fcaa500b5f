#!/usr/bin/env python3
"""The start-up road against its floor, round after round. Run by run.sh.

    road.py --program PATH --launcher-record-glob GLOB --log PATH --curl CMD...

The road: a Steam start of the program signed as a release is, with the
launcher installed and current, from the program's start to the launcher's
start (the launcher stamps its start line with the time). The floor: what
the road cannot do without, two fetches of the manifest by curl and one
spawn of the launcher, from the first fetch's start to the launcher's stamp.

A round ends only when every process it started has ended: this process is
the reaper of every orphan below it, so the copy the program leaves running
(it lives on for the login wait after the launcher ends) is waited for too,
and no round overlaps the next. Peak memory is each process's own peak
(VmHWM, read while it runs), summed over the program's processes of a round
(the first process and its copy) and over the curl runs; the launcher is the
same program on both sides and counts on neither. Prints the result lines of
scripts/bench.sh, the ratio and where the best road's time went.
"""
import argparse
import ctypes
import glob
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
from datetime import datetime

PR_SET_CHILD_SUBREAPER = 36
ROUND_LIMIT_SECONDS = 180


class Round:
    """The processes of one round: reaped when they end, their peaks sampled while they run."""

    def __init__(self, kinds):
        self.kinds = kinds  # executable names whose peaks count
        self.ended = {}  # pid -> time of reaping
        self.peaks = {}  # pid -> (name, peak KiB)
        self.known = {os.getpid()}
        self.checked = set()
        self.exe = {}
        self.closing = threading.Event()  # set once the round has started all it starts
        self.done = threading.Event()
        self.reaper = threading.Thread(target=self._reap, daemon=True)
        self.sampler = threading.Thread(target=self._sample, daemon=True)
        self._discover()  # what runs already is no process of this round

    def start(self):
        self.reaper.start()
        self.sampler.start()

    def _reap(self):
        while True:
            try:
                pid, status, _ = os.wait4(-1, 0)
            except ChildProcessError:
                if self.closing.is_set():
                    break
                time.sleep(0.001)
                continue
            self.ended[pid] = (time.time(), os.waitstatus_to_exitcode(status))
        self.done.set()

    def wait_for(self, process):
        """The exit code of a process of this round, once it has ended."""
        while process.pid not in self.ended:
            time.sleep(0.001)
        return self.ended[process.pid][1]

    @staticmethod
    def _read(path):
        try:
            with open(path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return None

    def _discover(self):
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) in self.checked:
                continue
            pid = int(entry)
            stat = self._read(f"/proc/{pid}/stat")
            if stat is None:
                continue
            ppid = int(stat[stat.rfind(")") + 2:].split()[1])
            if ppid not in self.known:
                # Not ours when its parent is not; a parent not looked at yet
                # (a fork that ends at once) is looked at on the next pass.
                if ppid in self.checked:
                    self.checked.add(pid)
                continue
            self.checked.add(pid)
            self.known.add(pid)
            try:
                exe = os.readlink(f"/proc/{pid}/exe")
            except OSError:
                continue
            # A fork that has not started a program of its own shares its
            # parent's pages: its peak is its parent's, not another process's.
            if exe != self.exe.get(ppid) and os.path.basename(exe) in self.kinds:
                self.exe[pid] = exe
                self.peaks[pid] = (os.path.basename(exe), 0)
            else:
                self.exe[pid] = exe

    def _sample(self):
        while not self.done.is_set():
            self._discover()
            for pid, (name, peak) in list(self.peaks.items()):
                status = self._read(f"/proc/{pid}/status")
                found = re.search(r"VmHWM:\s+(\d+)", status or "")
                if found:
                    self.peaks[pid] = (name, max(peak, int(found.group(1))))
            time.sleep(0.005)

    def wait(self):
        self.closing.set()
        if not self.done.wait(ROUND_LIMIT_SECONDS):
            sys.exit("road.py: a round did not end in time")
        self.sampler.join()

    def peak_kib(self):
        return sum(peak for _, peak in self.peaks.values())


def launcher_starts(pattern):
    lines = []
    for record in glob.glob(pattern):
        with open(record) as f:
            lines += [json.loads(line) for line in f if '"event":"start"' in line]
    return lines


def wait_for_launcher(pattern, before, limit=60):
    deadline = time.time() + limit
    while time.time() < deadline:
        starts = launcher_starts(pattern)
        if len(starts) > before:
            return starts[-1]
        time.sleep(0.002)
    sys.exit("road.py: the launcher did not start")


def end_launcher(start, pattern):
    try:
        os.kill(start["pid"], signal.SIGTERM)
    except ProcessLookupError:
        pass
    # A launcher that came up removes its start marker; this one was ended.
    for marker in glob.glob(os.path.join(os.path.dirname(pattern), ".start")):
        os.remove(marker)


LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\t\[[A-Z ]+\]\t\[(\d+)\]\t[^\t]*\t\[(\d+)\]\t(.*)$")


def log_lines(path, offset):
    """(seconds, pid, thread, text) of every main-log line written after `offset`."""
    with open(path, "rb") as f:
        f.seek(offset)
        text = f.read().decode(errors="replace")
    lines = []
    for raw in text.replace("\r", "").split("\n"):
        m = LINE.match(raw)
        if m:
            stamp = datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp()
            lines.append((stamp, int(m.group(2)), int(m.group(3)), m.group(4)))
    return lines


def road_marks(lines, first_pid, begin, first_end, launcher_stamp):
    """The moments the breakdown is cut at; None where the log did not show one."""
    def first(pred, after=None):
        start = 0 if after is None else next(i for i, line in enumerate(lines) if line is after) + 1
        return next((line for line in lines[start:] if pred(line)), None)

    def after_fetch(start):
        # The line the fetching thread writes next: the fetch is over.
        return start and first(lambda l: l[1] == start[1] and l[2] == start[2], start)

    p1 = first(lambda l: l[1] == first_pid and l[3].startswith("Platform: "))
    p1_fetch = first(lambda l: l[1] == first_pid and l[3].startswith("Manifest URL: "))
    p1_config = first(lambda l: l[1] == first_pid and l[3].startswith("Load configuration took"))
    copy = first(lambda l: l[1] != first_pid and l[3].startswith("Platform: "))
    copy_pid = copy[1] if copy else -1
    copy_config = first(lambda l: l[1] == copy_pid and l[3].startswith("Load configuration took"))
    waiting = first(lambda l: l[1] == copy_pid and l[3] == "Waiting for ready state")
    update = waiting and first(lambda l: l[1] == copy_pid and l[2] != copy_pid, waiting)
    copy_fetch = update and first(lambda l: l[1] == copy_pid and l[2] == update[2] and l[3].startswith("Manifest URL: "), waiting)
    spawned = first(lambda l: l[1] == copy_pid and l[3] == "Launcher process has been started")
    at = lambda line: line[0] if line else None
    return [
        ("first process: start until its log opens", begin, at(p1)),
        ("first process: until its manifest fetch", None, at(p1_fetch)),
        ("first process: manifest fetch", None, at(after_fetch(p1_fetch))),
        ("first process: configuration (the vault's cache)", None, at(p1_config)),
        ("first process: signature checks, copy, start task, exit", None, first_end),
        ("copy: from the first process's end until its log opens", None, at(copy)),
        ("copy: until its configuration is loaded", None, at(copy_config)),
        ("copy: window and telemetry start, until it waits", None, at(waiting)),
        ("copy: until the update thread writes", None, at(update)),
        ("copy: update thread until its manifest fetch", None, at(copy_fetch)),
        ("copy: manifest fetch", None, at(after_fetch(copy_fetch))),
        ("copy: launcher checks until the launcher is spawned", None, at(spawned)),
        ("launcher: spawn until it stamps its start", None, launcher_stamp),
    ]


def segments(marks):
    out = []
    previous = marks[0][1]
    for label, _, moment in marks:
        out.append((label, None if moment is None or previous is None else (moment - previous) * 1000))
        previous = moment if moment is not None else previous
    return out


def run_road(args, home_log):
    offset = os.path.getsize(home_log) if os.path.exists(home_log) else 0
    before = len(launcher_starts(args.launcher_record_glob))
    rnd = Round({os.path.basename(args.program)})
    begin = time.time()
    first = subprocess.Popen([args.program], cwd=args.cwd, stdin=subprocess.DEVNULL)
    rnd.start()
    start = wait_for_launcher(args.launcher_record_glob, before)
    end_launcher(start, args.launcher_record_glob)
    rnd.wait()
    stamp = start["t"] / 1000.0
    lines = log_lines(home_log, offset) if os.path.exists(home_log) else []
    marks = road_marks(lines, first.pid, begin, rnd.ended.get(first.pid, (None,))[0], stamp)
    by_name = {}
    for pid, (name, peak) in rnd.peaks.items():
        by_name["first process" if pid == first.pid else "copy"] = peak
    return (stamp - begin) * 1000, rnd.peak_kib(), segments(marks), by_name


def run_floor(args, launcher_args):
    before = len(launcher_starts(args.launcher_record_glob))
    launcher = launcher_args["argv"]
    rnd = Round({"curl"})
    begin = time.time()
    fetched = []
    for _ in range(2):
        curl = subprocess.Popen(args.curl, stdin=subprocess.DEVNULL)
        if not fetched:
            rnd.start()
        if rnd.wait_for(curl) != 0:
            sys.exit("road.py: curl could not fetch the manifest")
        fetched.append(rnd.ended[curl.pid][0])
    subprocess.Popen(launcher, cwd=launcher_args["cwd"], stdin=subprocess.DEVNULL)
    start = wait_for_launcher(args.launcher_record_glob, before)
    end_launcher(start, args.launcher_record_glob)
    rnd.wait()
    stamp = start["t"] / 1000.0
    parts = [("curl, first fetch", (fetched[0] - begin) * 1000), ("curl, second fetch", (fetched[1] - fetched[0]) * 1000),
             ("launcher: spawn until it stamps its start", (stamp - fetched[1]) * 1000)]
    return (stamp - begin) * 1000, rnd.peak_kib(), parts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--cwd", required=True)
    parser.add_argument("--log", required=True, help="the main log the program writes")
    parser.add_argument("--launcher-record-glob", required=True)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("curl", nargs="+", help="the curl command of one fetch")
    args = parser.parse_args()

    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("road.py: cannot become the reaper of the rounds' orphans")

    # The first start installs the release; then one start of each side
    # unmeasured, so both find the page cache filled.
    run_road(args, args.log)
    starts = launcher_starts(args.launcher_record_glob)
    if not starts:
        sys.exit("road.py: the release was not installed")
    launcher_args = {"argv": starts[-1]["argv"], "cwd": starts[-1]["cwd"]}
    run_road(args, args.log)
    run_floor(args, launcher_args)

    roads, floors = [], []
    for index in range(args.rounds):
        sides = [lambda: roads.append(run_road(args, args.log)), lambda: floors.append(run_floor(args, launcher_args))]
        for side in sides if index % 2 == 0 else reversed(sides):
            side()

    best_road = min(roads, key=lambda r: r[0])
    best_floor = min(floors, key=lambda f: f[0])
    road_kib = max(r[1] for r in roads)
    floor_kib = max(f[1] for f in floors)
    print(f"RAVO-BENCH startup_road|ours|{best_road[0] / 1000:.3f}|{road_kib}")
    print(f"RAVO-BENCH startup_road|curl x2 + spawn|{best_floor[0] / 1000:.3f}|{floor_kib}")
    print(f"start-up road {best_road[0]:.0f} ms, floor (two curl fetches and one spawn) {best_floor[0]:.0f} ms "
          f"(best of {args.rounds}): ratio {best_road[0] / best_floor[0]:.2f}, goal at most 1.50")
    peaks = {}
    for road in roads:
        for name, kib in road[3].items():
            peaks.setdefault(name, []).append(kib)
    print("peak memory, each process's own peak (median, largest): " +
          ", ".join(f"{n} {sorted(k)[len(k) // 2] / 1024:.1f}, {max(k) / 1024:.1f} MiB" for n, k in peaks.items()) +
          f"; the road's processes together at most {road_kib / 1024:.1f} MiB, the curl runs {floor_kib / 1024:.1f} MiB")
    print("where the best road's time went (ms, from the main log's stamps):")
    for label, ms in best_road[2]:
        print(f"  {label:<58} {'-' if ms is None else f'{ms:7.0f}'}")
    print("the best floor (ms):")
    for label, ms in best_floor[2]:
        print(f"  {label:<58} {ms:7.0f}")
    median = sorted(r[0] for r in roads)[len(roads) // 2]
    print(f"road median {median:.0f} ms, floor median {sorted(f[0] for f in floors)[len(floors) // 2]:.0f} ms")


if __name__ == "__main__":
    main()
