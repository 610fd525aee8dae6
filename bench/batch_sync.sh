#!/bin/sh
# Disk waits of one batch of 500 paper bots: counts fdatasync/fsync calls of a
# `run --once` on a state directory that already holds the bots (so the start's
# synchronisation writes nothing new) and prints them per bot.
# Usage: bench/batch_sync.sh [path/to/halvane-local]   (needs strace)
set -eu
BIN=${1:-build/halvane-local}
BOTS=500
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
python3 - "$DIR/config.json" "$BOTS" <<'PY'
import json, sys
path, count = sys.argv[1], int(sys.argv[2])
symbols = ["BTC/USDT", "ETH/USDT", "SOL/USDT", "XRP/USDT", "DOGE/USDT"]
bots = []
for i in range(count):
    definition = ({"type": "builtin", "strategy_kind": "trend"} if i % 2 == 0 else
                  {"type": "formula", "expression": "0.6 if macd_hist > 0 and rsi(14) < 70 else 0"})
    bots.append({"local_id": f"bot-{i}", "exchange": "paper", "signal_source": "paper",
                 "strategy": {"name": f"bot {i}", "kind": "trend", "symbol": symbols[i % 5], "timeframe": "1h",
                              "signal_definition": definition,
                              "parameters": {"max_position_pct": 0.01 + 0.0001 * i}}})
json.dump({"config_version": 4, "workspace_mode": "managed", "interval_seconds": 60, "bots": bots}, open(path, "w"))
PY
"$BIN" run --config "$DIR/config.json" --state-dir "$DIR/state" --once --offline >/dev/null
strace -f -c -e trace=fdatasync,fsync -o "$DIR/trace" \
  "$BIN" run --config "$DIR/config.json" --state-dir "$DIR/state" --once --offline >/dev/null
syncs=$(awk '$NF == "fdatasync" || $NF == "fsync" { n += $4 } END { print n + 0 }' "$DIR/trace")
echo "run --once with $BOTS paper bots: $syncs fdatasync/fsync in all, $(python3 -c "print(round($syncs / $BOTS, 3))") per bot"
