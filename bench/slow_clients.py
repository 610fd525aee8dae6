#!/usr/bin/env python3
"""Both services while slow or idle clients hold connections open.

Starts `run --ui` (the control service) and `options-run --ui` (the options
service) offline on fresh state directories and free ports, then for each:
  - GET /health latency (max of 20 requests, one every 0.25 s, at most 30 s of
    them; a request gives up after 20 s) and wrk
    throughput at 16 connections, with nobody else connected;
  - the same while 200 connections that send nothing are open;
  - the same while 16 connections send one header line every 2 s.
Attackers reconnect when the service closes them, as a real one would.

Usage: bench/slow_clients.py [build-dir]
"""
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
BINARY = os.path.join(BUILD, "halvane-local")
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def start(args):
    out = tempfile.TemporaryFile(mode="w+")
    proc = subprocess.Popen([BINARY] + args, stdout=out, stderr=subprocess.DEVNULL, cwd=SOURCE)
    deadline = time.time() + 30
    while time.time() < deadline:
        out.seek(0)
        line = out.readline()
        if line.strip():
            return proc, json.loads(line)["url"]
        time.sleep(0.1)
    proc.kill()
    raise SystemExit("the service did not start: " + " ".join(args))


def health_once(host, port, timeout=20.0):
    started = time.monotonic()
    try:
        with socket.create_connection((host, port), timeout=timeout) as s:
            s.sendall(f"GET /health HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        ok = data.startswith(b"HTTP/1.1 200")
    except OSError:
        ok = False
    return time.monotonic() - started, ok


class Attack:
    """`count` connections; `line_every` None: send nothing, else one header line each that many seconds."""

    def __init__(self, host, port, count, line_every):
        self.host, self.port, self.count, self.line_every = host, port, count, line_every
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.hold, daemon=True) for _ in range(count)]

    def hold(self):
        while not self.stop.is_set():
            try:
                with socket.create_connection((self.host, self.port), timeout=5) as s:
                    if self.line_every is None:
                        s.settimeout(0.5)
                        while not self.stop.is_set():
                            try:
                                if s.recv(1) == b"":
                                    break  # closed by the service: reconnect
                            except socket.timeout:
                                pass
                    else:
                        s.sendall(f"GET /health HTTP/1.1\r\nHost: {self.host}:{self.port}\r\n".encode())
                        n = 0
                        while not self.stop.wait(self.line_every):
                            s.sendall(f"X-Slow-{n}: x\r\n".encode())
                            n += 1
            except OSError:
                self.stop.wait(0.05)

    def __enter__(self):
        for t in self.threads:
            t.start()
        time.sleep(1.0)  # let every connection get in
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=3)


def wrk(url, connections=16, seconds=5):
    out = subprocess.run(["wrk", "-t4", f"-c{connections}", f"-d{seconds}s", "--timeout", "20s", url + "/health"],
                         capture_output=True, text=True).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    return float(m.group(1)) if m else 0.0


def measure(host, port, url):
    latencies, failures = [], 0
    phase_end = time.monotonic() + 30
    while len(latencies) < 20 and time.monotonic() < phase_end:
        elapsed, ok = health_once(host, port)
        latencies.append(elapsed)
        failures += 0 if ok else 1
        time.sleep(0.25)
    return {"health_max_s": round(max(latencies), 3), "health_requests": len(latencies), "health_failures": failures,
            "wrk_16_req_s": wrk(url)}


def bench(name, args):
    proc, url = start(args)
    try:
        host, port = url[len("http://"):].rsplit(":", 1)
        port = int(port)
        time.sleep(1)
        rows = {"quiet": measure(host, port, url)}
        with Attack(host, port, 200, None):
            rows["200 idle"] = measure(host, port, url)
        with Attack(host, port, 16, 2.0):
            rows["16 slow header lines"] = measure(host, port, url)
        for what, row in rows.items():
            print(json.dumps({"service": name, "while": what, **row}), flush=True)
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def main():
    with tempfile.TemporaryDirectory() as work:
        bench("control", ["run", "--config", "examples/paper-v4.json", "--state-dir", os.path.join(work, "control"),
                          "--ui", "--port", "0", "--offline"])
        bench("options", ["options-run", "--config", "examples/options-paper.json", "--snapshot",
                          "examples/options-snapshot.json", "--state-dir", os.path.join(work, "options"),
                          "--ui", "--port", "0"])


if __name__ == "__main__":
    main()
