#!/usr/bin/env python3
"""How `sweep` scales with its threads: a grid of trend combinations over paper
candles at `--jobs 1` and at the default (the CPUs the process may use).

Usage: python3 bench/sweep_scaling.py [--cpus LIST] [--runs N] [--candles N]
       [--combinations 120] [--shared K] [build-dir ...]
       (default: build, 5 runs, 100,000 candles)

--shared K multiplies the grid by K stop-loss values: combinations that differ
only in those share one computation of their signals.

Two inputs: the paper source itself (its candles made in the process) and a CSV
file of the same candles written once by `candles`. Runs alternate between
--jobs 1 and the default, and between the build directories (a before and an
after are measured in the same run), so that drift on a busy machine touches
them alike. Per build and input it prints the median wall time of each, the
speed-up and the fraction of the usable CPUs it amounts to (speed-up / CPUs),
and the CPU time the default run used against the time it was given
(CPU seconds / (wall seconds x CPUs): below 1 when other work held the CPUs or
the sweep left them idle). The results of the two job counts on the file must
be byte-identical; the load average is printed before and after.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

STRATEGY = {"name": "sweep scaling", "kind": "trend", "symbol": "BTC/USDT", "timeframe": "1h", "capital": 1000.0,
            "signal_definition": {"type": "builtin", "strategy_kind": "trend"},
            "parameters": {"fast_period": 20, "slow_period": 50, "max_position_pct": 0.5}}


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def grid(combinations, shared):
    """fast_period x slow_period with `combinations` members (12 x 10 for 120),
    times `shared` stop-loss values."""
    fast = 12 if combinations % 12 == 0 else 1
    slow = combinations // fast
    out = ["--param", "fast_period=" + ",".join(str(5 + 5 * i) for i in range(fast)),
           "--param", "slow_period=" + ",".join(str(70 + 20 * i) for i in range(slow))]
    if shared > 1:
        out += ["--param", "risk_controls.stop_loss_pct=" + ",".join(f"{0.01 * (i + 1):g}" for i in range(shared))]
    return out


def run(argv, output):
    """Wall seconds and CPU seconds (user + system) of one run."""
    with open(output, "wb") as out:
        start = time.perf_counter()
        child = subprocess.Popen(argv, stdout=out, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"failed ({status}): {' '.join(argv)}")
    return wall, usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="*", default=["build"])
    parser.add_argument("--cpus", help="taskset list the runs are pinned to (default: this process's CPUs)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--candles", type=int, default=100_000)
    parser.add_argument("--combinations", type=int, default=120)
    parser.add_argument("--shared", type=int, default=1)
    args = parser.parse_args()
    if args.cpus:
        os.sched_setaffinity(0, cpu_list(args.cpus))
    cpus = len(os.sched_getaffinity(0))
    print(f"load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}; {cpus} usable CPUs "
          f"({','.join(map(str, sorted(os.sched_getaffinity(0))))})")

    work = tempfile.mkdtemp(prefix="sweep-scaling-")
    strategy = os.path.join(work, "strategy.json")
    with open(strategy, "w") as f:
        json.dump(STRATEGY, f)
    binaries = [os.path.join(build, "halvane-local") for build in args.builds]
    candles = os.path.join(work, "candles.csv")
    subprocess.run([binaries[0], "candles", "--source", "paper", "--symbol", "BTC/USDT", "--timeframe", "1h",
                    "--limit", str(args.candles), "--output", candles], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    inputs = {"paper source": ["--source", "paper", "--limit", str(args.candles)], "CSV file": ["--candles", candles]}
    jobs = {"1": ["--jobs", "1"], "default": []}

    samples = {}  # (build, input, jobs) -> [(wall, cpu)]
    for r in range(args.runs + 1):  # the first round warms the page cache and is not counted
        for b, binary in enumerate(binaries):
            for name, source in inputs.items():
                for j, option in jobs.items():
                    output = os.path.join(work, f"out-{b}-{j}.jsonl")
                    argv = [binary, "sweep", "--strategy", strategy, *source, *grid(args.combinations, args.shared),
                            "--format", "json", *option]
                    figures = run(argv, output)
                    if r:
                        samples.setdefault((b, name, j), []).append(figures)
                if name == "CSV file" and r == 0:
                    with open(os.path.join(work, f"out-{b}-1.jsonl"), "rb") as one, \
                            open(os.path.join(work, f"out-{b}-default.jsonl"), "rb") as many:
                        if one.read() != many.read():
                            sys.exit(f"{args.builds[b]}: --jobs 1 and the default printed different results")

    shared = f" x {args.shared} sharing their signals" if args.shared > 1 else ""
    print(f"{args.combinations}{shared} trend combinations over {args.candles:,} candles, medians of {args.runs}; "
          f"results identical at --jobs 1 and {cpus}")
    width = max(len(b) for b in args.builds)
    print(f"{'build':<{width}} {'input':<13} {'--jobs 1':>9} {'default':>9} {'speed-up':>9} {'of CPUs':>8} {'CPU used':>9}")
    for b, build in enumerate(args.builds):
        for name in inputs:
            one = statistics.median(w for w, _ in samples[(b, name, "1")])
            many = statistics.median(w for w, _ in samples[(b, name, "default")])
            cpu = statistics.median(c / (w * cpus) for w, c in samples[(b, name, "default")])
            print(f"{build:<{width}} {name:<13} {one:>8.3f}s {many:>8.3f}s {one / many:>8.2f}x {one / many / cpus:>8.2f} "
                  f"{cpu:>9.2f}")
    print(f"load average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
