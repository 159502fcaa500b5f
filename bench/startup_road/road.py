#!/usr/bin/env python3
"""The start-up road against its floor, round after round. Run by run.sh.

    road.py --road NAME PROGRAM FOLDER [--road ...] --cwd DIR
            --log PATH --launcher-record-glob GLOB [--rounds N] -- CURL...

The road: a Steam start of the program signed as a release is, with the
launcher installed and current, from the program's start to the launcher's
start (the launcher stamps its start line with the time). The floor: what
the road cannot do without, two fetches of the manifest by curl and one
spawn of the launcher, from the first fetch's start to the launcher's stamp.

Each --road is one program to start (the first is ours; a second may be
another build's) with a home and a machine folder of its own made in FOLDER,
so each installs the launcher and keeps its versioned copy apart; --log and
--launcher-record-glob are paths in such a home. The roads and the floor
take turns, the order turning by one each round, so that load from other
programs falls on all of them alike. The floor spawns the first road's
launcher, in that road's home.

A round ends only when every process it started has ended: this process is
the reaper of every orphan below it, so the copy the program leaves running
(it lives on for the login wait after the launcher ends) is waited for too,
and no round overlaps the next. Peak memory is each process's own peak
(VmHWM, read while it runs), summed over the program's processes of a round
(the first process and its copy) and over the curl runs; the launcher is the
same program on both sides and counts on neither. CPU time is that of every
process of the round, the launcher's on both sides. Prints the result lines
of scripts/bench.sh, the ratios, where each best road's time went and
the median of each of those parts over all rounds.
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
        self.ended = {}  # pid -> (time of reaping, exit code)
        self.cpu = {}  # pid -> CPU seconds, with those of the children it reaped itself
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
                pid, status, usage = os.wait4(-1, 0)
            except ChildProcessError:
                if self.closing.is_set():
                    break
                time.sleep(0.001)
                continue
            self.cpu[pid] = usage.ru_utime + usage.ru_stime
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

    def cpu_seconds(self):
        # Every process of the round is reaped here or by one reaped here.
        return sum(self.cpu.values())


class Road:
    """One program's side of the benchmark, in a home and machine folder of its own."""

    def __init__(self, name, program, folder, log, record_glob):
        self.name = name
        self.program = program
        home = os.path.join(folder, "home")
        machine = os.path.join(folder, "machine")
        os.makedirs(os.path.join(home, ".config"))
        os.makedirs(os.path.join(home, ".local", "share"))
        os.makedirs(machine)
        os.chmod(machine, 0o700)  # the program refuses a machine folder others can change
        self.env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_DATA_HOME=os.path.join(home, ".local", "share"), RAVO_PLATFORM_ROOT=machine)
        self.log = os.path.join(home, log)
        self.record_glob = os.path.join(home, record_glob)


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


def run_road(road, cwd):
    """(ms, peak KiB, time segments, peak KiB by process, CPU seconds) of one start of the road's program."""
    offset = os.path.getsize(road.log) if os.path.exists(road.log) else 0
    before = len(launcher_starts(road.record_glob))
    rnd = Round({os.path.basename(road.program)})
    begin = time.time()
    first = subprocess.Popen([road.program], cwd=cwd, env=road.env, stdin=subprocess.DEVNULL)
    rnd.start()
    start = wait_for_launcher(road.record_glob, before)
    end_launcher(start, road.record_glob)
    rnd.wait()
    stamp = start["t"] / 1000.0
    lines = log_lines(road.log, offset) if os.path.exists(road.log) else []
    marks = road_marks(lines, first.pid, begin, rnd.ended.get(first.pid, (None,))[0], stamp)
    by_name = {}
    for pid, (name, peak) in rnd.peaks.items():
        by_name["first process" if pid == first.pid else "copy"] = peak
    return (stamp - begin) * 1000, rnd.peak_kib(), segments(marks), by_name, rnd.cpu_seconds()


def run_floor(road, launcher_args, curl_command):
    """(ms, peak KiB, time parts, CPU seconds) of the floor, with the road's launcher in its home."""
    before = len(launcher_starts(road.record_glob))
    launcher = launcher_args["argv"]
    rnd = Round({"curl"})
    begin = time.time()
    fetched = []
    for _ in range(2):
        curl = subprocess.Popen(curl_command, env=road.env, stdin=subprocess.DEVNULL)
        if not fetched:
            rnd.start()
        if rnd.wait_for(curl) != 0:
            sys.exit("road.py: curl could not fetch the manifest")
        fetched.append(rnd.ended[curl.pid][0])
    subprocess.Popen(launcher, cwd=launcher_args["cwd"], env=road.env, stdin=subprocess.DEVNULL)
    start = wait_for_launcher(road.record_glob, before)
    end_launcher(start, road.record_glob)
    rnd.wait()
    stamp = start["t"] / 1000.0
    parts = [("curl, first fetch", (fetched[0] - begin) * 1000), ("curl, second fetch", (fetched[1] - fetched[0]) * 1000),
             ("launcher: spawn until it stamps its start", (stamp - fetched[1]) * 1000)]
    return (stamp - begin) * 1000, rnd.peak_kib(), parts, rnd.cpu_seconds()


def median(values):
    return sorted(values)[len(values) // 2]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--road", nargs=3, action="append", required=True, metavar=("NAME", "PROGRAM", "FOLDER"),
                        help="a program to start, its name in the results and the folder of its home")
    parser.add_argument("--cwd", required=True)
    parser.add_argument("--log", required=True, help="the main log the program writes, in its home")
    parser.add_argument("--launcher-record-glob", required=True, help="the launcher's records, in the home")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("curl", nargs="+", help="the curl command of one fetch")
    args = parser.parse_args()
    roads = [Road(name, program, folder, args.log, args.launcher_record_glob) for name, program, folder in args.road]
    ours = roads[0]

    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("road.py: cannot become the reaper of the rounds' orphans")

    # Each road's first start installs the release; then one start of each
    # side unmeasured, so all find the page cache filled.
    for road in roads:
        run_road(road, args.cwd)
        if not launcher_starts(road.record_glob):
            sys.exit(f"road.py: the release was not installed ({road.name})")
    starts = launcher_starts(ours.record_glob)
    launcher_args = {"argv": starts[-1]["argv"], "cwd": starts[-1]["cwd"]}
    for road in roads:
        run_road(road, args.cwd)
    run_floor(ours, launcher_args, args.curl)

    results = {road.name: [] for road in roads}
    floors = []
    sides = [lambda road=road: results[road.name].append(run_road(road, args.cwd)) for road in roads]
    sides.append(lambda: floors.append(run_floor(ours, launcher_args, args.curl)))
    for index in range(args.rounds):
        turn = index % len(sides)
        for side in sides[turn:] + sides[:turn]:
            side()

    best = {name: min(rounds, key=lambda r: r[0]) for name, rounds in results.items()}
    best_floor = min(floors, key=lambda f: f[0])
    for road in roads:
        rounds = results[road.name]
        print(f"RAVO-BENCH startup_road|{road.name}|{best[road.name][0] / 1000:.3f}|"
              f"{min(r[4] for r in rounds):.3f}|{max(r[1] for r in rounds)}")
    print(f"RAVO-BENCH startup_road|curl x2 + spawn|{best_floor[0] / 1000:.3f}|{min(f[3] for f in floors):.3f}|"
          f"{max(f[1] for f in floors)}")
    print(f"start-up road {best[ours.name][0]:.0f} ms, floor (two curl fetches and one spawn) {best_floor[0]:.0f} ms "
          f"(best of {args.rounds}): ratio {best[ours.name][0] / best_floor[0]:.2f}, goal at most 1.50")
    for road in roads[1:]:
        print(f"{road.name}: start-up road {best[road.name][0]:.0f} ms: ratio {best[road.name][0] / best_floor[0]:.2f} "
              f"to the floor, {best[road.name][0] / best[ours.name][0]:.2f} to ours")
    for road in roads:
        peaks = {}
        for result in results[road.name]:
            for name, kib in result[3].items():
                peaks.setdefault(name, []).append(kib)
        print(f"{road.name}: peak memory, each process's own peak (median, largest): " +
              ", ".join(f"{n} {median(k) / 1024:.1f}, {max(k) / 1024:.1f} MiB" for n, k in peaks.items()) +
              f"; the road's processes together at most {max(r[1] for r in results[road.name]) / 1024:.1f} MiB")
    print(f"the curl runs at most {max(f[1] for f in floors) / 1024:.1f} MiB")
    print("where each best road's time went (ms, from the main log's stamps):")
    print(f"  {'':<58}" + "".join(f" {road.name:>14}" for road in roads))
    def print_part(label, cells):
        print(f"  {label:<58}" + "".join(f" {'-' if ms is None else f'{ms:.0f}':>14}" for ms in cells))

    for index, (label, _) in enumerate(best[ours.name][2]):
        print_part(label, [best[road.name][2][index][1] for road in roads])
    # The best round shows what the road can do; the medians of each part show
    # where a slower typical round loses its time.
    print("the median of each part over all rounds (ms):")
    for index, (label, _) in enumerate(best[ours.name][2]):
        parts = [[r[2][index][1] for r in results[road.name] if r[2][index][1] is not None] for road in roads]
        print_part(label, [median(p) if p else None for p in parts])
    print("the best floor (ms):")
    for label, ms in best_floor[2]:
        print(f"  {label:<58} {ms:7.0f}")
    print("medians: " + ", ".join(f"{road.name} road {median([r[0] for r in results[road.name]]):.0f} ms"
                                   for road in roads) + f", floor {median([f[0] for f in floors]):.0f} ms")


if __name__ == "__main__":
    main()
