#!/bin/sh
# The control service under load with Debian's wrk: run --ui offline on a fresh
# state directory holding 100 paper bots, then GET /health and
# GET /v1/local/status at 64 connections for 10 s each, and the resident memory
# of the idle service before and after. Usage: bench/wrk_status.sh [build-dir]
set -eu
BUILD=${1:-build}
WORK=$(mktemp -d)
trap 'kill "${PID:-0}" 2>/dev/null || true; rm -rf "$WORK"' EXIT
python3 - "$WORK/config.json" <<'PY'
import json, sys
config = json.load(open("examples/paper-v4.json"))
template = config["bots"]
bots = []
for i in range(100):
    bot = json.loads(json.dumps(template[i % len(template)]))
    bot["local_id"] = f"load-{i:03d}"
    bots.append(bot)
config["bots"] = bots
config["interval_seconds"] = 3600
json.dump(config, open(sys.argv[1], "w"), ensure_ascii=False)
PY
"$BUILD/halvane-local" run --config "$WORK/config.json" --state-dir "$WORK/state" --ui --port 0 --offline \
  >"$WORK/out" 2>"$WORK/err" &
PID=$!
while [ ! -s "$WORK/out" ]; do sleep 0.1; done
URL=$(python3 -c "import json,sys; print(json.loads(open(sys.argv[1]).readline())['url'])" "$WORK/out")
sleep 3  # the first batch of the 100 bots runs at start
echo "idle RSS after start: $(grep VmRSS /proc/$PID/status)"
COOKIE=$(curl -s -D - -o /dev/null "$URL/" | sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p')
BOTS=$(curl -s -H "Cookie: $COOKIE" "$URL/v1/local/status" | python3 -c "import json,sys; print(len(json.load(sys.stdin)['bots']))")
echo "bots in status: $BOTS"
echo "== GET /health"
wrk -t4 -c64 -d10s --latency "$URL/health"
echo "== GET /v1/local/status ($BOTS bots)"
wrk -t4 -c64 -d10s --latency -H "Cookie: $COOKIE" "$URL/v1/local/status"
echo "RSS after load: $(grep VmRSS /proc/$PID/status)"
