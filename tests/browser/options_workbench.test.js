// The options workbench in a real browser, served by `options-run --ui` on the
// offline example: status, preview, paper open, parameters, review, the narrow
// layout, and outside text that must stay text.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { SOURCE_DIR, startProgram, watchedPage, screenshot, tempDir, browserSession, accessibilityProblems } = require("./harness");

const CONFIG = path.join(SOURCE_DIR, "examples", "options-paper.json");
const SNAPSHOT = path.join(SOURCE_DIR, "examples", "options-snapshot.json");

const session = browserSession();

async function startWorkbench(config = CONFIG) {
  const state = tempDir("halvane-options-ui-");
  session.cleanup.push(state);
  const program = await startProgram([
    "options-run", "--ui", "--config", config, "--snapshot", SNAPSHOT, "--state-dir", state, "--port", "0",
  ]);
  return program;
}

const card = (page, id) => page.locator(`article.card[data-strategy="${id}"]`);

async function expectMessage(page, text) {
  await page.locator("#message").filter({ hasText: text }).waitFor({ timeout: 10000 });
}

test("the workbench's main flows on the offline example", async () => {
  const program = await startWorkbench();
  assert.equal(program.started.event, "options_ui_starting");
  assert.equal(program.started.market_data_mode, "synthetic_snapshot");
  assert.equal(program.started.paper_only, true);
  const { page, assertClean, context } = await watchedPage(session.browser);
  try {
    await page.goto(program.started.url);
    assert.equal(await page.title(), "Halvane 低频期权工作台");
    await card(page, "btc-wheel").waitFor();
    assert.equal(await page.locator("article.card").count(), 3);
    assert.equal(await page.locator("#strategyCount").textContent(), "3");
    assert.equal(await page.locator("#positionCount").textContent(), "0");
    assert.equal(await page.locator("#sourceBadge").textContent(), "SYNTHETIC");
    assert.equal(await page.locator("#modeBadge").textContent(), "MANUAL");
    const wheel = card(page, "btc-wheel");
    assert.equal(await wheel.locator(".pill").textContent(), "NOT_STARTED");
    assert.match(await wheel.locator(".metrics").textContent(), /20,000/);
    assert.match(await wheel.locator(".metrics").textContent(), /未开仓/);
    await screenshot(page, "options-workbench-start");

    // Preview: the plan shows, nothing is stored.
    await wheel.getByRole("button", { name: "预览计划" }).click();
    await expectMessage(page, "btc-wheel 预览完成：open。");
    assert.equal(await wheel.locator("details.plan").getAttribute("open"), "");
    assert.match(await wheel.locator("details.plan pre").textContent(), /"status": "open"/);
    // The plan reads as lines; its JSON waits behind a toggle.
    assert.equal(await wheel.locator(".plan-view > p").first().textContent(), "状态：OPEN");
    assert.match(await wheel.locator(".plan-lines li").first().textContent(), /^卖出开仓 BTC-\S+ × \S+ @ \S+/);
    assert.equal(await wheel.locator("details.plan pre").isVisible(), false);
    assert.equal(await page.locator("#positionCount").textContent(), "0");

    // Paper open after consent; a refused dialog does nothing.
    page.once("dialog", (dialog) => dialog.dismiss());
    await wheel.getByRole("button", { name: "Paper 开仓 / 滚动" }).click();
    assert.equal(await page.locator("#positionCount").textContent(), "0");
    page.once("dialog", (dialog) => {
      assert.equal(dialog.message(), "确认为 btc-wheel 执行一次 Paper 开仓/滚动？不会发送真实订单。");
      dialog.accept();
    });
    await wheel.getByRole("button", { name: "Paper 开仓 / 滚动" }).click();
    await expectMessage(page, "btc-wheel Paper 动作完成：open。");
    await page.locator("#positionCount").filter({ hasNotText: /^0$/ }).waitFor();
    assert.equal(await card(page, "btc-wheel").locator(".pill").textContent(), "OPEN");
    assert.match(await card(page, "btc-wheel").locator(".pill").getAttribute("class"), /active/);
    // The legs of the opened strategy as a table.
    const legs = card(page, "btc-wheel").locator(".legs table");
    assert.deepEqual(await legs.locator("th").allTextContents(), ["合约", "方向", "数量", "行权价", "到期", "权利金", "标记价", "PnL"]);
    assert.ok(await legs.locator("tbody tr").count() >= 1);
    // Valued at the mark of the cycle that opened it: contract, side, quantity,
    // strike, expiry, premium, mark and profit.
    assert.match(await legs.locator("tbody tr").first().innerText(),
      /^BTC-\S+\s+卖出 (Put|Call)\s+\S+\s+[\d,.]+\s+\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\s+[\d,.]+\s+[\d,.]+\s+-?[\d,.]+$/);
    assert.equal(await card(page, "eth-put-dca").locator(".legs-box").textContent(), "Paper 持仓腿没有持仓腿。");
    assert.deepEqual(await accessibilityProblems(page), []);

    // Capital is locked once paper state exists; other fields stay editable.
    const opened = card(page, "btc-wheel");
    await opened.locator("details.parameters summary").click();
    assert.equal(await opened.locator('[data-parameter="capital_quote"]').isDisabled(), true);
    assert.equal(await opened.locator('[data-parameter="min_dte"]').isDisabled(), false);

    // Parameters of a strategy without state, saved and read back.
    const dca = card(page, "eth-put-dca");
    await dca.locator("details.parameters summary").click();
    await dca.locator('[data-parameter="dca_tranche_count"]').fill("5");
    await dca.locator('[data-parameter="capital_quote"]').fill("12000.50");
    await dca.getByRole("button", { name: "保存参数" }).click();
    await expectMessage(page, "eth-put-dca 参数已保存。");
    const status = await page.evaluate(() => fetch("/v1/local/options/status").then((r) => r.json()));
    const saved = status.strategies.find((s) => s.config.strategy_id === "eth-put-dca").config;
    assert.equal(saved.dca_tranche_count, 5);
    assert.equal(saved.capital_quote, "12000.50");

    // A refused save shows the service's message and keeps the stored value.
    const refreshed = card(page, "eth-put-dca");
    await refreshed.locator("details.parameters summary").click();
    await refreshed.locator('[data-parameter="min_dte"]').fill("400");
    await refreshed.getByRole("button", { name: "保存参数" }).click();
    await page.locator("#message").filter({ hasText: /min_dte/ }).waitFor();
    // In Chinese, beside the field, without the validator's own wording.
    assert.doesNotMatch(await page.locator("#message").textContent(), /validation error|Input should/);
    assert.match(await refreshed.locator('[data-parameter="min_dte"]').locator("xpath=..").locator(".field-error").textContent(), /^必须/);

    // Review of the due strategies: only the opened one is due.
    await page.getByRole("button", { name: "复核到期项" }).click();
    await expectMessage(page, "复核完成：1 个到期策略。");
    await page.getByRole("button", { name: "刷新" }).click();
    await card(page, "btc-wheel").waitFor();
    await screenshot(page, "options-workbench-after-open");

    // The narrow layout folds the figures into one column.
    await page.setViewportSize({ width: 480, height: 900 });
    const columns = await page.locator(".figures").evaluate((node) => getComputedStyle(node).gridTemplateColumns);
    assert.equal(columns.split(" ").length, 1);
    await screenshot(page, "options-workbench-narrow");
    assertClean([/^console error: Failed to load resource: the server responded with a status of 400/]);
  } finally {
    await context.close();
    const exit = await program.stop();
    assert.equal(exit.code, 0, `the service did not stop cleanly: ${program.stderr()}`);
  }
});

test("names from the configuration are shown as text, never as markup", async () => {
  const hostile = '<img src=x id="injected"><script>window.injected=1</script>';
  const config = JSON.parse(fs.readFileSync(CONFIG, "utf8"));
  config.strategies[0].name = hostile;
  const dir = tempDir("halvane-options-ui-config-");
  session.cleanup.push(dir);
  const file = path.join(dir, "options.json");
  fs.writeFileSync(file, JSON.stringify(config));
  const program = await startWorkbench(file);
  const { page, assertClean, context } = await watchedPage(session.browser);
  try {
    await page.goto(program.started.url);
    await card(page, "btc-wheel").waitFor();
    assert.equal(await card(page, "btc-wheel").locator(".card-title strong").textContent(), hostile);
    assert.equal(await page.locator("#injected").count(), 0);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    assertClean();
  } finally {
    await context.close();
    await program.stop();
  }
});
