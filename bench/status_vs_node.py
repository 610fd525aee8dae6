#!/usr/bin/env python3
"""GET /v1/local/status against a minimal Node.js server sending the same bytes.

For 100 and 500 paper bots: `run --ui` offline on a fresh state directory, the
status answer saved, a Node.js http server started that answers every request
with those bytes, then wrk at 16 and 64 connections against both. Prints per
case our req/s and p99, the peer's, the ratio, and our resident memory after
the load. wrk asks for no compression, so both send the same plain bytes.

Usage: bench/status_vs_node.py [build-dir] [seconds per run]
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.request

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
SECONDS = int(sys.argv[2]) if len(sys.argv) > 2 else 8
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NODE_SERVER = r"""
const http = require("node:http");
const body = require("node:fs").readFileSync(process.argv[1]);
const server = http.createServer((req, res) => {
  res.writeHead(200, {"Content-Type": "application/json", "Content-Length": body.length, "Cache-Control": "no-store"});
  res.end(body);
});
server.listen(0, "127.0.0.1", () => console.log(server.address().port));
"""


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


def wrk(url, connections, cookie):
    out = subprocess.run(["wrk", "-t4", f"-c{connections}", f"-d{SECONDS}s", "--latency", "-H", f"Cookie: {cookie}", url],
                         capture_output=True, text=True).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}
    return (float(rate.group(1)) if rate else 0.0, float(p99.group(1)) * scale[p99.group(2)] if p99 else None)


def rss_mb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return round(int(line.split()[1]) / 1024, 1)
    return None


def bench(bots, work):
    config = os.path.join(work, f"config-{bots}.json")
    config_with(bots, config)
    ours = subprocess.Popen([os.path.join(BUILD, "halvane-local"), "run", "--config", config, "--state-dir",
                             os.path.join(work, f"state-{bots}"), "--ui", "--port", "0", "--offline"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, cwd=SOURCE)
    peer = None
    try:
        url = json.loads(first_line(ours))["url"]
        with urllib.request.urlopen(url + "/") as page:
            cookie = page.headers["Set-Cookie"].split(";")[0]
        status_url = url + "/v1/local/status"
        body = b""
        deadline = time.time() + 120
        while time.time() < deadline:  # the first batch of every bot runs at start
            request = urllib.request.Request(status_url, headers={"Cookie": cookie})
            body = urllib.request.urlopen(request).read()
            document = json.loads(body)
            if len(document["bots"]) == bots and all(b.get("last_run_at") for b in document["bots"]):
                break
            time.sleep(0.5)
        time.sleep(1)
        body = urllib.request.urlopen(urllib.request.Request(status_url, headers={"Cookie": cookie})).read()
        saved = os.path.join(work, f"status-{bots}.json")
        open(saved, "wb").write(body)
        peer = subprocess.Popen(["node", "-e", NODE_SERVER, saved], stdout=subprocess.PIPE, text=True)
        peer_url = f"http://127.0.0.1:{first_line(peer).strip()}/v1/local/status"
        rss_before = rss_mb(ours.pid)
        for connections in (16, 64):
            our_rate, our_p99 = wrk(status_url, connections, cookie)
            peer_rate, peer_p99 = wrk(peer_url, connections, cookie)
            print(json.dumps({"bots": bots, "bytes": len(body), "connections": connections,
                              "ours_req_s": our_rate, "ours_p99_ms": our_p99,
                              "node_req_s": peer_rate, "node_p99_ms": peer_p99,
                              "ratio": round(our_rate / peer_rate, 2) if peer_rate else None}), flush=True)
        print(json.dumps({"bots": bots, "rss_mb_before_load": rss_before, "rss_mb_after_load": rss_mb(ours.pid)}),
              flush=True)
    finally:
        if peer:
            peer.terminate()
            peer.wait()
        ours.terminate()
        ours.wait(timeout=20)


def main():
    with tempfile.TemporaryDirectory() as work:
        for bots in (100, 500):
            bench(bots, work)


if __name__ == "__main__":
    main()
