#!/usr/bin/env python3
"""GET /v1/local/status against a minimal Node.js server sending the same bytes.

For 100 and 500 paper bots: `run --ui` offline on a fresh state directory, the
status answer saved (plain and gzip), a Node.js http server started that
answers every request with those bytes, then wrk at 16 and 64 connections
against both, once asking for the plain answer and once accepting gzip (as a
browser does). Prints per case req/s, p50 and p99 of each server, the ratio of
the rates, the load average of the machine, and the resident memory of our
service before and after the load.

The servers run on one set of CPUs and wrk on another (taskset), so that the
load generator does not take the servers' cores: on a shared machine a p99
means little otherwise. By default the CPUs this process may use are split in
two halves; --server-cpus and --load-cpus choose them (taskset lists).

Several build directories may be named: each is measured in the same run,
case by case, against the same peer (a before/after comparison).

Usage: bench/status_vs_node.py [--seconds N] [--bots 100,500] [--server-cpus L] [--load-cpus L] [build-dir ...]
"""
import argparse
import gzip
import json
import os
import re
import subprocess
import tempfile
import time
import urllib.request

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NODE_SERVER = r"""
const http = require("node:http");
const fs = require("node:fs");
const plain = fs.readFileSync(process.argv[1]);
const packed = fs.readFileSync(process.argv[2]);
const server = http.createServer((req, res) => {
  const gz = /\bgzip\b/.test(req.headers["accept-encoding"] || "");
  const body = gz ? packed : plain;
  const head = {"Content-Type": "application/json", "Content-Length": body.length, "Cache-Control": "no-store"};
  if (gz) head["Content-Encoding"] = "gzip";
  res.writeHead(200, head);
  res.end(body);
});
server.listen(0, "127.0.0.1", () => console.log(server.address().port));
"""


def cpu_list(cpus):
    return ",".join(str(c) for c in sorted(cpus))


def default_cpus():
    usable = sorted(os.sched_getaffinity(0))
    half = max(1, len(usable) // 2)
    return cpu_list(usable[:half]), cpu_list(usable[half:] or usable)


def config_with(bots, path):
    config = json.load(open(os.path.join(SOURCE, "examples", "paper-v4.json")))
    template = config["bots"]
    out = []
    for i in range(bots):
        bot = json.loads(json.dumps(template[i % len(template)]))
        bot["local_id"] = f"load-{i:03d}"
        out.append(bot)
    config["bots"] = out
    config["interval_seconds"] = 3600
    json.dump(config, open(path, "w"), ensure_ascii=False)


def first_line(proc):
    line = proc.stdout.readline()
    if not line:
        raise SystemExit("no start line")
    return line


def wrk(args, url, connections, headers):
    command = ["taskset", "-c", args.load_cpus, "wrk", "-t4", f"-c{connections}", f"-d{args.seconds}s", "--latency"]
    for header in headers:
        command += ["-H", header]
    out = subprocess.run(command + [url], capture_output=True, text=True).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}

    def percentile(name):
        found = re.search(name + r"\s+([\d.]+)(us|ms|s)\b", out)
        return round(float(found.group(1)) * scale[found.group(2)], 2) if found else None

    return {"req_s": float(rate.group(1)) if rate else 0.0, "p50_ms": percentile("50%"), "p99_ms": percentile("99%")}


def rss_mb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return round(int(line.split()[1]) / 1024, 1)
    return None


def get(url, cookie, encoding=None):
    headers = {"Cookie": cookie}
    if encoding:
        headers["Accept-Encoding"] = encoding
    with urllib.request.urlopen(urllib.request.Request(url, headers=headers)) as answer:
        return answer.read()


class Service:
    """One build's `run --ui` on its own state directory, its first batch done."""

    def __init__(self, args, build, bots, config, state):
        self.name = build
        self.proc = subprocess.Popen(["taskset", "-c", args.server_cpus, os.path.join(build, "halvane-local"), "run",
                                      "--config", config, "--state-dir", state, "--ui", "--port", "0", "--offline"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, cwd=SOURCE)
        url = json.loads(first_line(self.proc))["url"]
        with urllib.request.urlopen(url + "/") as page:
            self.cookie = page.headers["Set-Cookie"].split(";")[0]
        self.url = url + "/v1/local/status"
        deadline = time.time() + 300
        while time.time() < deadline:  # the first batch of every bot runs at start
            document = json.loads(get(self.url, self.cookie))
            if len(document["bots"]) == bots and all(b.get("last_run_at") for b in document["bots"]):
                break
            time.sleep(0.5)
        time.sleep(1)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)


def bench(args, bots, work):
    config = os.path.join(work, f"config-{bots}.json")
    config_with(bots, config)
    services, peer = [], None
    try:
        for index, build in enumerate(args.builds):
            services.append(Service(args, build, bots, config, os.path.join(work, f"state-{bots}-{index}")))
        first = services[0]
        body = get(first.url, first.cookie)
        packed = get(first.url, first.cookie, "gzip")
        if packed[:2] != b"\x1f\x8b":  # a build that does not compress: the peer still sends gzip
            packed = gzip.compress(body)
        saved, saved_gz = os.path.join(work, f"status-{bots}.json"), os.path.join(work, f"status-{bots}.json.gz")
        open(saved, "wb").write(body)
        open(saved_gz, "wb").write(packed)
        peer = subprocess.Popen(["taskset", "-c", args.server_cpus, "node", "-e", NODE_SERVER, saved, saved_gz],
                                stdout=subprocess.PIPE, text=True)
        peer_url = f"http://127.0.0.1:{first_line(peer).strip()}/v1/local/status"
        before = {s.name: rss_mb(s.proc.pid) for s in services}
        for encoding in ("identity", "gzip"):
            for connections in (16, 64):
                headers = [f"Accept-Encoding: {encoding}"]
                node = wrk(args, peer_url, connections, headers)
                for service in services:
                    ours = wrk(args, service.url, connections, headers + [f"Cookie: {service.cookie}"])
                    print(json.dumps({"build": service.name, "bots": bots, "bytes": len(body if encoding == "identity" else packed),
                                      "encoding": encoding, "connections": connections, "ours": ours, "node": node,
                                      "ratio": round(ours["req_s"] / node["req_s"], 2) if node["req_s"] else None,
                                      "load_average": [round(x, 1) for x in os.getloadavg()]}), flush=True)
        for service in services:
            print(json.dumps({"build": service.name, "bots": bots, "rss_mb_before_load": before[service.name],
                              "rss_mb_after_load": rss_mb(service.proc.pid)}), flush=True)
    finally:
        if peer:
            peer.terminate()
            peer.wait()
        for service in services:
            service.stop()


def main():
    server_cpus, load_cpus = default_cpus()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="*", default=["build"])
    parser.add_argument("--seconds", type=int, default=8)
    parser.add_argument("--bots", default="100,500")
    parser.add_argument("--server-cpus", default=server_cpus)
    parser.add_argument("--load-cpus", default=load_cpus)
    args = parser.parse_args()
    print(json.dumps({"server_cpus": args.server_cpus, "load_cpus": args.load_cpus,
                      "load_average": [round(x, 1) for x in os.getloadavg()]}), flush=True)
    with tempfile.TemporaryDirectory() as work:
        for bots in (int(b) for b in args.bots.split(",")):
            bench(args, bots, work)


if __name__ == "__main__":
    main()
