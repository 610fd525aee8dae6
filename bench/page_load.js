// The technical workbench's load time on the loopback service: from navigation
// to the first row of the bot table, in fresh browser contexts, with
// the paper example's 2 bots and with 500 bots, against a static page holding
// one such row served from memory by a minimal Node.js server in the same
// browser; plus the bytes of the page and its two assets as a browser fetches
// them (gzip when accepted). Two clocks: first_table_ms is the wall clock until
// Playwright finds the row visible, which it looks for at growing intervals
// (0, 20, 50, 100, 100, 500 ms), so the figure tells which look found the row
// and carries Playwright's own start-up on both pages; first_frame_ms is taken
// inside the page, from the navigation's start to the first animation frame
// after the row appeared (and the task after it); first_row_wall_ms puts that
// frame on the bench's clock, from before the navigation was asked for, so it
// carries the browser's start of a navigation as first_table_ms does but not
// Playwright's looks, which compete with the page's own tasks for its thread.
// The three are measured in turn within each run, so
// a change in the machine's load falls on all of them alike; the load average
// is reported beside the figures. With a second binary (an older build), its
// pages are measured in the same turns and reported under "before", so a
// change is compared within one run. Usage (after make test's setup, with
// build/ built; HALVANE_BINARY picks another binary):
//   node bench/page_load.js [runs] [before-binary]
"use strict";

const os = require("node:os");
const path = require("node:path");
const fs = require("node:fs");
const http = require("node:http");
const harness = require(path.join(__dirname, "..", "tests", "browser", "harness.js"));

const STATIC_PAGE = '<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>static</title></head>' +
  '<body><table id="botTable"><tr data-bot-id="lr-0"><td>BTC 双均线趋势（Paper）</td><td>运行中</td></tr></table></body></html>';

// Runs in the page before its own scripts: the time the first frame with a bot
// row was drawn, in milliseconds from the navigation's start.
function markFirstRowFrame() {
  const drawn = () => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => { window.__firstRowFrame = performance.now(); };
    channel.port2.postMessage(null);
  };
  const observer = new MutationObserver(() => {
    if (!document.querySelector("#botTable tr[data-bot-id]")) return;
    observer.disconnect();
    requestAnimationFrame(drawn);
  });
  observer.observe(document, { childList: true, subtree: true });
}

// Milliseconds to the first frame with a bot row, and to Playwright finding
// it, in a fresh context.
async function firstRowTime(browser, url) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  await page.addInitScript(markFirstRowFrame);
  const started = Date.now();
  await page.goto(url, { waitUntil: "commit" });
  await page.locator("#botTable tr[data-bot-id]").first().waitFor();
  const polled = Date.now() - started;
  await page.waitForFunction(() => window.__firstRowFrame !== undefined);
  const [inPage, origin] = await page.evaluate(() => [window.__firstRowFrame, performance.timeOrigin]);
  await context.close();
  return { frame: Math.round(inPage), polled, wall: Math.round(origin + inPage - started) };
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
async function startService(config, binary) {
  const state = harness.tempDir("halvane-page-load-");
  const program = await harness.startProgram(["run", "--config", config, "--state-dir", state, "--ui", "--port", "0", "--offline"], binary);
  const url = program.started.url;
  const bytes = {};
  for (const asset of ["/", "/assets/technical-workbench.css", "/assets/technical-workbench.js"]) {
    const answer = await fetch(url + asset, { headers: { "accept-encoding": "gzip" } });
    bytes[asset] = Number(answer.headers.get("content-length") || (await answer.arrayBuffer()).byteLength);
  }
  return {
    url, bytes, frames: [], polled: [], walls: [],
    stop: async () => {
      await program.stop();
      fs.rmSync(state, { recursive: true, force: true });
    },
  };
}

async function main() {
  const runs = Number(process.argv[2] || 10);
  const before = process.argv[3];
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
    const reference = { url: `http://127.0.0.1:${server.address().port}/`, frames: [], polled: [], walls: [] };
    const configs = [path.join(harness.SOURCE_DIR, "examples", "paper-v4.json"), botsConfig(dir, 500)];
    for (const binary of before ? [undefined, before] : [undefined])
      for (const config of configs) services.push(await startService(config, binary));
    for (let i = 0; i < runs; i++) {
      for (const target of [reference, ...services]) {
        const { frame, polled, wall } = await firstRowTime(browser, target.url);
        target.frames.push(frame);
        target.polled.push(polled);
        target.walls.push(wall);
      }
    }
    load.push(os.loadavg()[0]);
    const ratio = (target, key) => Number((summary(target[key]).median / summary(reference[key]).median).toFixed(2));
    const result = (target) => ({
      first_table_ms: summary(target.polled), first_frame_ms: summary(target.frames), first_row_wall_ms: summary(target.walls),
      transferred_bytes: target.bytes,
    });
    const figures = ([two, many]) => ({
      bots_2: result(two),
      bots_500: result(many),
      ratio_median_2_bots: ratio(two, "polled"),
      ratio_median_500_bots: ratio(many, "polled"),
      frame_ratio_median_2_bots: ratio(two, "frames"),
      frame_ratio_median_500_bots: ratio(many, "frames"),
      wall_ratio_median_2_bots: ratio(two, "walls"),
      wall_ratio_median_500_bots: ratio(many, "walls"),
    });
    console.log(JSON.stringify({
      static_one_row_ms: summary(reference.polled),
      static_first_frame_ms: summary(reference.frames),
      static_first_row_wall_ms: summary(reference.walls),
      ...figures(services),
      ...(before ? { before: { binary: before, ...figures(services.slice(2)) } } : {}),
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
