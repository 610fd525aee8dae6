#!/usr/bin/env python3
"""Start-up of the program: `halvane-local --version` from exec to exit,
against /bin/true on the same machine, and the shared libraries it loads.

Usage: python3 bench/startup.py [--runs N] [--cpus LIST] [build-dir ...]
(default: build, 200 runs). Prints per build the median and 90th percentile
wall time, the ratio of the median to /bin/true's, the number of shared
objects the dynamic loader maps for `--version` and the time it spends in
relocation; then the load average. Runs alternate between the commands so that
drift on a busy machine touches them alike; several build directories (a
before and an after) are measured in the same run. --cpus pins every run to
those CPUs (a taskset list).
"""
import argparse
import os
import re
import statistics
import subprocess
import time


def run_once(argv):
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    os.waitpid(pid, 0)
    return (time.perf_counter_ns() - start) / 1e6


def loader_figures(binary):
    """Shared objects loaded and the loader's relocation cycles for `--version`."""
    out = subprocess.run([binary, "--version"], env=dict(os.environ, LD_DEBUG="files"), capture_output=True,
                         text=True).stderr
    loaded = sum(1 for line in out.splitlines() if "file=" in line and "[0];  needed by" in line)
    out = subprocess.run([binary, "--version"], env=dict(os.environ, LD_DEBUG="statistics"), capture_output=True,
                         text=True).stderr
    cycles = re.search(r"time needed for relocation: (\d+) cycles", out)
    return loaded, int(cycles.group(1)) if cycles else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="*", default=["build"])
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--cpus")
    args = parser.parse_args()
    if args.cpus:
        os.sched_setaffinity(0, {int(c) for part in args.cpus.split(",") for c in
                                 (range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1))})
    commands = [[os.path.join(build, "halvane-local"), "--version"] for build in args.builds] + [["/bin/true"]]
    samples = [[] for _ in commands]
    for _ in range(5):
        for command in commands:
            run_once(command)
    for _ in range(args.runs):
        for i, command in enumerate(commands):
            samples[i].append(run_once(command))

    def figures(values):
        values = sorted(values)
        return statistics.median(values), values[int(len(values) * 0.9)]

    baseline, baseline_p90 = figures(samples[-1])
    for command, values in zip(commands[:-1], samples):
        median, p90 = figures(values)
        loaded, cycles = loader_figures(command[0])
        print(f"{command[0]} --version: median {median:.2f} ms, p90 {p90:.2f} ms, {median / baseline:.1f}x /bin/true; "
              f"shared objects loaded: {loaded}; relocation: {cycles} cycles")
    print(f"/bin/true: median {baseline:.2f} ms, p90 {baseline_p90:.2f} ms ({args.runs} runs each)")
    print(f"load average: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
