#!/usr/bin/env python3
"""Time to answer a 1 MiB JSON body of the smallest items, through the running
control service (offline, fresh state directory, free port).

Each body is an array of one small item repeated up to the service's body
limit, posted where a strategy object is expected: the service must read it
whole before it refuses it (422). Prints the median and the worst of a few
posts per shape, and the load average.

    python3 bench/large_bodies.py [build]
"""
import http.client
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from slow_clients import start  # noqa: E402

LIMIT = 1 << 20
PIECES = ["{}", "[]", '{"a":0}', '"\\u00e9\\ud83d\\ude00"', "0", "-1.5e-7"]


def body_of(piece):
    count = (LIMIT - 1) // (len(piece) + 1)
    return ("[" + ",".join([piece] * count) + "]").encode()


def main():
    with tempfile.TemporaryDirectory() as work:
        proc, url = start(["run", "--config", "examples/paper-v4.json", "--state-dir", os.path.join(work, "state"),
                           "--ui", "--port", "0", "--offline"])
        try:
            host, port = url[len("http://"):].rsplit(":", 1)
            page = http.client.HTTPConnection(host, int(port), timeout=30)
            page.request("GET", "/")
            answer = page.getresponse()
            answer.read()
            token = answer.getheader("Set-Cookie").split(";", 1)[0].split("=", 1)[1]
            print(f"load average {os.getloadavg()[0]:.1f}")
            for piece in PIECES:
                body = body_of(piece)
                times = []
                for _ in range(5):
                    connection = http.client.HTTPConnection(host, int(port), timeout=30)
                    started = time.monotonic()
                    connection.request("POST", "/v1/local/technical/strategies", body=body,
                                       headers={"Content-Type": "application/json", "X-Halvane-Local-Key": token,
                                                "Origin": url})
                    answer = answer_of(connection)
                    times.append(time.monotonic() - started)
                    connection.close()
                print(f"{piece:24} {len(body):8} bytes: {answer}, median {statistics.median(times) * 1000:.0f} ms, "
                      f"worst {max(times) * 1000:.0f} ms")
        finally:
            proc.terminate()
            proc.wait(timeout=10)


def answer_of(connection):
    answer = connection.getresponse()
    answer.read()
    return answer.status


if __name__ == "__main__":
    main()
