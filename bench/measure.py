#!/usr/bin/env python3
"""Times the program against its peer tools on a shared machine.

    measure.py BENCHMARK [--rounds N] [--cwd DIR] [--before CMD] TOOL=CMD...

Each CMD runs through /bin/sh (the run.sh scripts write them). After one
unmeasured warm-up run of every tool (it fills the page cache), the tools run
in turn, round after round, the order turning by one each round, so that a
burst of load from other programs falls on all of them alike. Before every run
the --before command runs unmeasured (e.g. to empty the output folder and
sync what the previous run wrote). A tool's result is the best of its rounds:
the least wall time, and apart from it the least CPU time (user + system),
which load hardly changes. Prints one line per tool, in the order given:

    RAVO-BENCH <benchmark>|<tool>|<wall seconds>|<CPU seconds>|<peak KiB>

A command that fails ends the measurement with exit code 1.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time


def run(command, cwd, peak_file):
    """Runs one command; (wall seconds, CPU seconds, peak KiB)."""
    # The peak comes from /usr/bin/time: a child forked from this interpreter
    # counts the interpreter's pages as its own until it starts the tool.
    started = time.perf_counter()
    process = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak_file, "/bin/sh", "-c", command], cwd=cwd,
                               stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"measure.py: '{command}' failed with {os.waitstatus_to_exitcode(status)}")
    with open(peak_file) as peak:
        kib = int(peak.read().split()[-1])
    return wall, usage.ru_utime + usage.ru_stime, kib


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("benchmark")
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("RAVO_BENCH_ROUNDS", "5")))
    parser.add_argument("--cwd", default=None)
    parser.add_argument("--before", default=None)
    parser.add_argument("tools", nargs="+", metavar="TOOL=CMD")
    args = parser.parse_args()

    tools = [tuple(item.split("=", 1)) for item in args.tools]
    best = {name: [float("inf"), float("inf"), 0] for name, _ in tools}

    peak_file = tempfile.NamedTemporaryFile(prefix="measure-peak-")

    def measured(name, command):
        if args.before:
            subprocess.run(["/bin/sh", "-c", args.before], cwd=args.cwd, check=True)
        return run(command, args.cwd, peak_file.name)

    for name, command in tools:
        measured(name, command)
    for round_index in range(args.rounds):
        turn = round_index % len(tools)
        for name, command in tools[turn:] + tools[:turn]:
            wall, cpu, kib = measured(name, command)
            result = best[name]
            result[0] = min(result[0], wall)
            result[1] = min(result[1], cpu)
            result[2] = max(result[2], kib)
    for name, _ in tools:
        wall, cpu, kib = best[name]
        print(f"RAVO-BENCH {args.benchmark}|{name}|{wall:.3f}|{cpu:.3f}|{kib}", flush=True)


if __name__ == "__main__":
    main()
