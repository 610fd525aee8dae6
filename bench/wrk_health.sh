#!/bin/sh
# GET /health with Debian's wrk: 64 connections for 10 s against the frame on a
# free loopback port. Usage: bench/wrk_health.sh [build-dir]
set -eu
BUILD=${1:-build}
OUT=$(mktemp)
trap 'rm -f "$OUT"; [ -n "${PID:-}" ] && kill "$PID" 2>/dev/null || true' EXIT
"$BUILD/bench_http" --serve 20 >"$OUT" &
PID=$!
while [ ! -s "$OUT" ]; do sleep 0.1; done
PORT=$(cat "$OUT")
wrk -t4 -c64 -d10s --latency "http://127.0.0.1:$PORT/health"
