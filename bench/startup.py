#!/usr/bin/env python3
"""Start-up of the program: `halvane-local --version` from exec to exit,
against /bin/true on the same machine, and the shared libraries it loads.

Usage: python3 bench/startup.py [build-dir] [runs]   (default: build, 200)
Prints the median and 90th percentile wall time of each, the ratio of the
medians, and the number of shared objects the dynamic loader maps for
`--version`. Runs alternate between the two commands so that drift on a busy
machine touches both alike.
"""
import os
import statistics
import subprocess
import sys
import time


def run_once(argv):
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    os.waitpid(pid, 0)
    return (time.perf_counter_ns() - start) / 1e6


def loaded_objects(binary):
    env = dict(os.environ, LD_DEBUG="files")
    out = subprocess.run([binary, "--version"], env=env, capture_output=True, text=True).stderr
    return sum(1 for line in out.splitlines() if "file=" in line and "[0];  needed by" in line)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    program = [os.path.join(build, "halvane-local"), "--version"]
    baseline = ["/bin/true"]
    for _ in range(5):
        run_once(program), run_once(baseline)
    ours, theirs = [], []
    for _ in range(runs):
        ours.append(run_once(program))
        theirs.append(run_once(baseline))

    def figures(samples):
        samples = sorted(samples)
        return statistics.median(samples), samples[int(len(samples) * 0.9)]

    m, p90 = figures(ours)
    bm, bp90 = figures(theirs)
    print(f"halvane-local --version: median {m:.2f} ms, p90 {p90:.2f} ms ({runs} runs)")
    print(f"/bin/true:               median {bm:.2f} ms, p90 {bp90:.2f} ms")
    print(f"ratio of medians: {m / bm:.1f}; shared objects loaded: {loaded_objects(program[0])}")


if __name__ == "__main__":
    main()
