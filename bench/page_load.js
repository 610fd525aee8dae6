// The technical workbench's load time on the loopback service: from navigation
// to the first rendered row of the bot table, in fresh browser contexts, with
// the paper example's 2 bots and with 500 bots, against a static page holding
// one such row served from memory by a minimal Node.js server in the same
// browser; plus the bytes of the page and its two assets as a browser fetches
// them (gzip when accepted). The three are measured in turn within each run, so
// a change in the machine's load falls on all of them alike; the load average
// is reported beside the figures. Usage (after make test's setup, with build/
// built; HALVANE_BINARY picks another binary):
//   node bench/page_load.js [runs]
"use strict";

const os = require("node:os");
const path = require("node:path");
const fs = require("node:fs");
const http = require("node:http");
const harness = require(path.join(__dirname, "..", "tests", "browser", "harness.js"));

const STATIC_PAGE = '<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>static</title></head>' +
  '<body><table id="botTable"><tr data-bot-id="lr-0"><td>BTC 双均线趋势（Paper）</td><td>运行中</td></tr></table></body></html>';

// Milliseconds from navigation to the first bot row, in a fresh context.
async function firstRowTime(browser, url) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const started = Date.now();
  await page.goto(url, { waitUntil: "commit" });
  await page.locator("#botTable tr[data-bot-id]").first().waitFor();
  const elapsed = Date.now() - started;
  await context.close();
  return elapsed;
}

function summary(times) {
  const sorted = [...times].sort((a, b) => a - b);
  return { runs: sorted.length, min: sorted[0], median: sorted[Math.floor(sorted.length / 2)], max: sorted[sorted.length - 1] };
}

// A managed configuration of `count` paper bots.
function botsConfig(dir, count) {
  const example = JSON.parse(fs.readFileSync(path.join(harness.SOURCE_DIR, "examples", "paper-v4.json"), "utf8"));
  const bots = [];
  for (let i = 0; i < count; i++) {
    const bot = JSON.parse(JSON.stringify(example.bots[i % example.bots.length]));
    bot.local_id = `bot-${i}`;
    bot.strategy.name = `bot ${i}`;
    bots.push(bot);
  }
  const file = path.join(dir, `bots-${count}.json`);
  fs.writeFileSync(file, JSON.stringify({ ...example, workspace_mode: "managed", bots }));
  return file;
}

// The service on `config` and the bytes of its page and assets as a browser
// fetches them.
async function startService(config) {
  const state = harness.tempDir("halvane-page-load-");
  const program = await harness.startProgram(["run", "--config", config, "--state-dir", state, "--ui", "--port", "0", "--offline"]);
  const url = program.started.url;
  const bytes = {};
  for (const asset of ["/", "/assets/technical-workbench.css", "/assets/technical-workbench.js"]) {
    const answer = await fetch(url + asset, { headers: { "accept-encoding": "gzip" } });
    bytes[asset] = Number(answer.headers.get("content-length") || (await answer.arrayBuffer()).byteLength);
  }
  return {
    url, bytes, times: [],
    stop: async () => {
      await program.stop();
      fs.rmSync(state, { recursive: true, force: true });
    },
  };
}

async function main() {
  const runs = Number(process.argv[2] || 10);
  const dir = harness.tempDir("halvane-page-load-configs-");
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "content-type": "text/html; charset=utf-8", "cache-control": "no-store" });
    res.end(STATIC_PAGE);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const browser = await harness.launchBrowser();
  const services = [];
  try {
    const load = [os.loadavg()[0]];
    const reference = { url: `http://127.0.0.1:${server.address().port}/`, times: [] };
    services.push(await startService(path.join(harness.SOURCE_DIR, "examples", "paper-v4.json")));
    services.push(await startService(botsConfig(dir, 500)));
    const [two, many] = services;
    for (let i = 0; i < runs; i++) {
      for (const target of [reference, two, many]) target.times.push(await firstRowTime(browser, target.url));
    }
    load.push(os.loadavg()[0]);
    const median = (target) => summary(target.times).median;
    const result = (target) => ({ first_table_ms: summary(target.times), transferred_bytes: target.bytes });
    console.log(JSON.stringify({
      static_one_row_ms: summary(reference.times),
      bots_2: result(two),
      bots_500: result(many),
      ratio_median_2_bots: Number((median(two) / median(reference)).toFixed(2)),
      ratio_median_500_bots: Number((median(many) / median(reference)).toFixed(2)),
      load_average_1min: { start: load[0], end: load[1] },
    }));
  } finally {
    for (const service of services) await service.stop();
    await browser.close();
    server.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
