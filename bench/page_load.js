// The technical workbench's load time on the loopback service: from navigation
// to the first rendered row of the bot table, in fresh browser contexts, plus
// the size of the page and its two assets. Usage (after make test's setup):
//   node bench/page_load.js [runs]
"use strict";

const path = require("node:path");
const fs = require("node:fs");
const harness = require(path.join(__dirname, "..", "tests", "browser", "harness.js"));

async function main() {
  const runs = Number(process.argv[2] || 10);
  const state = harness.tempDir("halvane-page-load-");
  const config = path.join(harness.SOURCE_DIR, "examples", "paper-v4.json");
  const program = await harness.startProgram(["run", "--config", config, "--state-dir", state, "--ui", "--port", "0", "--offline"]);
  const browser = await harness.launchBrowser();
  try {
    const url = program.started.url;
    const sizes = {};
    for (const asset of ["/", "/assets/technical-workbench.css", "/assets/technical-workbench.js"]) {
      sizes[asset] = (await (await fetch(url + asset)).arrayBuffer()).byteLength;
    }
    const times = [];
    for (let i = 0; i < runs; i++) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
      const page = await context.newPage();
      const started = Date.now();
      await page.goto(url, { waitUntil: "commit" });
      await page.locator("#botTable tr[data-bot-id]").first().waitFor();
      times.push(Date.now() - started);
      await context.close();
    }
    times.sort((a, b) => a - b);
    const total = Object.values(sizes).reduce((a, b) => a + b, 0);
    console.log(JSON.stringify({
      first_table_ms: { runs, min: times[0], median: times[Math.floor(runs / 2)], max: times[runs - 1] },
      bytes: { html: sizes["/"], css: sizes["/assets/technical-workbench.css"], js: sizes["/assets/technical-workbench.js"], total },
    }));
  } finally {
    await browser.close();
    await program.stop();
    fs.rmSync(state, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
