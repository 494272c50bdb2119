#!/usr/bin/env python3
"""Wall time of several programs from spawn to exit, taken in turns.

A run of one program, then one of the next, and so on, round after round: on a shared machine whose
speed drifts over seconds, all programs meet the same drift, so their ratios hold where timing each
program's runs in one block (the first ones fast, the last ones slow) moved them by a fifth.

    interleaved.py --runs N --warmup W --export-json FILE NAME=COMMAND...

Writes {"results": [{"command": NAME, "median": s, "mean": s, "times": [s...]}]}.
"""
import argparse
import json
import os
import shlex
import statistics
import time


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--export-json", required=True)
    parser.add_argument("commands", nargs="+", metavar="NAME=COMMAND")
    args = parser.parse_args()

    programs = []
    for item in args.commands:
        name, _, command = item.partition("=")
        programs.append((name, shlex.split(command)))
    quiet = [(os.POSIX_SPAWN_OPEN, fd, os.devnull, os.O_WRONLY, 0) for fd in (1, 2)]
    times = {name: [] for name, _ in programs}
    for round_index in range(args.warmup + args.runs):
        for name, argv in programs:
            start = time.perf_counter()
            pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=quiet)
            _, status = os.waitpid(pid, 0)
            elapsed = time.perf_counter() - start
            if os.waitstatus_to_exitcode(status) != 0:
                raise SystemExit(f"{name} failed: {shlex.join(argv)}")
            if round_index >= args.warmup:
                times[name].append(elapsed)
    results = [
        {"command": name, "median": statistics.median(values), "mean": statistics.fmean(values), "times": values}
        for name, values in times.items()
    ]
    with open(args.export_json, "w", encoding="utf-8") as out:
        json.dump({"results": results}, out)
    for result in results:
        print(f"{result['command']}: median {result['median'] * 1000:.1f} ms over {len(result['times'])} runs")


if __name__ == "__main__":
    main()
