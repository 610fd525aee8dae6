// The alert targets in the settings dialog, in a real browser against
// `run --ui`: the targets with their addresses masked and the test button,
// whose results come from two loopback webhooks (one healthy, one failing).
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const { SOURCE_DIR, startProgram, watchedPage, tempDir, browserSession, screenshot } = require("./harness");

const session = browserSession();

// A webhook on a free loopback port that records the JSON it gets.
function webhook(status) {
  const received = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      received.push(JSON.parse(body));
      res.writeHead(status).end();
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({
    received,
    url: `http://127.0.0.1:${server.address().port}/hook-path-secret`,
    close: () => new Promise((done) => server.close(done)),
  })));
}

test("the settings dialog lists the alert targets masked and tests each", async () => {
  const healthy = await webhook(204);
  const broken = await webhook(500);
  const dir = tempDir("halvane-notify-page-");
  session.cleanup.push(dir);
  const config = JSON.parse(fs.readFileSync(path.join(SOURCE_DIR, "examples", "paper-v4.json"), "utf8"));
  config.notifications = {
    targets: [
      { name: "desk", kind: "webhook", url: healthy.url, events: ["order_filled", "kill_switch"] },
      { name: "broken", kind: "webhook", url: broken.url, events: ["all"] },
    ],
  };
  const configPath = path.join(dir, "runner.json");
  fs.writeFileSync(configPath, JSON.stringify(config));
  const program = await startProgram(["run", "--config", configPath, "--state-dir", path.join(dir, "state"), "--ui",
    "--port", "0", "--offline"]);
  const { page, context, assertClean } = await watchedPage(session.browser, { width: 1280, height: 1000 });
  try {
    await page.goto(program.started.url);
    await page.getByRole("button", { name: "本地设置" }).click();
    const targets = page.locator("#notifyTargets");
    await targets.filter({ hasText: "desk · Webhook" }).waitFor();
    assert.match(await targets.textContent(), /尚未发送/);
    const port = new URL(healthy.url).port;
    assert.match(await targets.textContent(), new RegExp(`http://127\\.0\\.0\\.1:${port}/\\*\\*\\*`));
    assert.match(await targets.textContent(), /事件：订单成交、实盘急停/);
    assert.doesNotMatch(await page.content(), /hook-path-secret/);

    await page.locator("#notifyTest").click();
    const message = page.locator("#notifyMessage");
    await message.filter({ hasText: "desk：已送达" }).waitFor();
    assert.match(await message.textContent(), /broken：失败（HTTP 500）/);
    await page.locator("#toast").filter({ hasText: "1 个提醒目标测试失败" }).waitFor();
    assert.equal(healthy.received.filter((alert) => alert.event === "test").length, 1);
    await targets.filter({ hasText: "最近失败：HTTP 500" }).waitFor();
    await targets.locator(".account-row", { hasText: "desk" }).filter({ hasText: "最近送达" }).waitFor();
    await page.locator("#notifyPanel").scrollIntoViewIfNeeded();
    await screenshot(page, "settings-notifications");
    assertClean();
  } finally {
    await context.close();
    await program.stop();
    await healthy.close();
    await broken.close();
  }
});
