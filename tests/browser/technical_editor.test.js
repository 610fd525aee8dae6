// The strategy editor and the backtest dialog of the technical workbench in a
// real browser, served by `run --ui --offline` on the paper example: a formula
// composite from an empty editor through validation, JSON preview, backtest on
// the built-in paper source and save; child list rules, the exposure warning,
// the live draft body, and outside text that must stay text.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { SOURCE_DIR, startProgram, watchedPage, tempDir, browserSession } = require("./harness");

const CONFIG = path.join(SOURCE_DIR, "examples", "paper-v4.json");
const SCREENSHOTS = process.env.HALVANE_SCREENSHOT_DIR || path.join(SOURCE_DIR, "build", "screenshots");
const PAPER = "halvane.connector.paper";
const BAD_FORMULA = "0.5 if close > foo(3) else 0";
const GOOD_FORMULA = "0.6 if close > ema(20) and ema(20) > ema(50) else (-0.6 if close < ema(20) and ema(20) < ema(50) else 0)";
const HOSTILE = '<img src=x onerror="window.__hostile=1">';

const session = browserSession();

async function startWorkbench() {
  const state = tempDir("halvane-editor-ui-");
  session.cleanup.push(state);
  return startProgram(["run", "--config", CONFIG, "--state-dir", state, "--ui", "--port", "0", "--offline"]);
}

// Offline, a Binance symbol list cannot be read: when a test asks for one,
// the browser logs the refused request. Every 422 must be that request.
function watchRefusals(page) {
  const refused = [];
  page.on("response", (response) => {
    if (response.status() >= 400) refused.push(`${response.status()} ${new URL(response.url()).pathname}`);
  });
  return {
    refused,
    expected: [/Failed to load resource: the server responded with a status of 422/],
    assertOnlySymbolRefusals() {
      const other = refused.filter((entry) => entry !== "422 /v1/local/market-data/symbols");
      assert.deepEqual(other, [], "only the offline symbol list may be refused");
    },
  };
}

async function openEditor(page) {
  const button = page.getByRole("button", { name: "+ 新增量价策略" });
  if (await button.count()) await button.click();
  else await page.evaluate(() => editor.openNew());
  await page.locator("#editorDialog.open").waitFor();
}

async function openProfessional(page) {
  await openEditor(page);
  await page.locator('[data-action="editor-mode-professional"]').click();
  await page.locator("#editorDialog.mode-professional #childSection").waitFor();
}

async function expectToast(page, text) {
  await page.locator("#toast").filter({ hasText: text }).waitFor({ timeout: 10000 });
}

const preview = async (page) => JSON.parse(await page.locator("#jsonPreview").textContent());

test("a formula composite: validate with a positioned error, preview, backtest on paper data, save", async () => {
  const program = await startWorkbench();
  const { page, assertClean } = await watchedPage(session.browser);
  const refusals = watchRefusals(page);
  try {
    await page.goto(program.started.url);
    await openEditor(page);
    assert.equal(await page.locator("#editorTitle").textContent(), "新增量价策略 · 选择创建方式");
    await page.locator('[data-action="editor-mode-professional"]').click();
    assert.equal(await page.locator("#editorTitle").textContent(), "新增量价策略 · 专业创建");
    assert.equal(await page.locator("#editorModeBadge").textContent(), "专业创建");
    assert.equal(await page.locator("#saveButton").textContent(), "保存并运行");
    // The form's defaults.
    assert.equal(await page.inputValue("#name"), "我的量价策略");
    assert.equal(await page.inputValue("#capital"), "1000");
    assert.equal(await page.inputValue("#maxPosition"), "100");
    assert.equal(await page.inputValue("#candleLimit"), "5000");
    assert.match(await page.inputValue("#localId"), /^price-volume-\d{8}$/);

    await page.selectOption("#signalConnector", PAPER);
    await page.locator("#symbolMessage").filter({ hasText: "内置模拟行情没有交易所合约列表" }).waitFor();
    await page.getByRole("button", { name: "+ 新增空白 Formula 子策略" }).click();
    await expectToast(page, "已新建空白 Formula 子策略，默认公式 0 表示等待");
    assert.equal(await page.inputValue("#childId"), "formula-child");
    assert.equal(await page.locator("#formulaExpression").inputValue(), "0");

    // An unknown function: the message is shown under the formula, its caret
    // under the column where the call starts.
    await page.fill("#childName", "EMA 趋势子策略");
    await page.fill("#formulaExpression", BAD_FORMULA);
    await page.getByRole("button", { name: "校验公式" }).click();
    await page.locator("#formulaError").filter({ hasText: "公式错误：未知函数：foo" }).waitFor();
    assert.equal(await page.locator("#formulaBadge").textContent(), "公式无效");
    const marker = (await page.locator("#formulaMarker").innerText()).split("\n");
    assert.equal(marker[0], "1 | " + BAD_FORMULA);
    assert.equal(marker[1].indexOf("^"), "1 | ".length + BAD_FORMULA.indexOf("foo"));
    assert.match(marker[1], /\^ 未知函数：foo$/);
    assert.match(await page.locator("#formulaDiagnostics").textContent(), /"code": "unknown_function"/);

    // A valid formula pins its hash into the draft; editing the text drops it.
    await page.fill("#formulaExpression", GOOD_FORMULA);
    assert.equal(await page.locator("#formulaMarker").isVisible(), false);
    await page.getByRole("button", { name: "校验公式" }).click();
    await expectToast(page, "当前子策略公式校验通过");
    assert.match(await page.locator("#formulaBadge").textContent(), /^公式有效 · 预热 \d+ 根 · sha256:[0-9a-f]{11}…$/);
    let config = await preview(page);
    assert.equal(config.config_version, 5);
    assert.deepEqual(config.bots, []);
    const [draft] = config.compositions;
    assert.equal(draft.start_immediately, false);
    assert.equal(draft.signal_connector, PAPER);
    const firstHash = draft.children[0].signal_definition.formula_hash;
    assert.match(firstHash, /^sha256:[0-9a-f]{64}$/);
    assert.equal(draft.children[0].child_id, "formula-child");
    assert.equal(draft.children[0].source_type, "formula");
    assert.equal("template_key" in draft.children[0], false);
    assert.equal(draft.max_position_pct, 1);
    assert.deepEqual(draft.risk_controls, { stop_loss_pct: 0.03, take_profit_pct: 0.08, trailing_stop_pct: 0.025, cooldown_bars: 1 });

    await page.fill("#formulaExpression", GOOD_FORMULA.replace("0.6 if", "0.7 if"));
    assert.equal(await page.locator("#formulaBadge").textContent(), "尚未校验");
    config = await preview(page);
    assert.equal("formula_hash" in config.compositions[0].children[0].signal_definition, false);

    // Backtest on the built-in paper source: validated again first, the chart draws.
    const backtestRequest = page.waitForRequest((r) => r.url().endsWith("/v1/local/composites/preview"));
    await page.getByRole("button", { name: "回测当前主策略" }).click();
    const sent = (await backtestRequest).postDataJSON();
    assert.equal(sent.data_source, "paper");
    assert.equal(sent.candle_limit, 5000);
    assert.equal(sent.fee_rate, 0.0002);
    assert.equal(sent.slippage_rate, 0);
    const sentHash = sent.draft.children[0].signal_definition.formula_hash;
    assert.match(sentHash, /^sha256:[0-9a-f]{64}$/);
    assert.notEqual(sentHash, firstHash, "the hash of the old text is never sent");
    const dialog = page.locator("#backtestDialog.open");
    await dialog.locator("#btStage").filter({ hasText: "回测完成" }).waitFor({ timeout: 30000 });
    assert.equal(await page.locator("#btBar").getAttribute("class"), "ed-progress-bar p100 complete");
    assert.equal(await page.locator("#backtestTitle").textContent(), "母策略组合回测 - 我的量价策略");
    assert.equal(await page.locator("#btCandles").textContent(), "5000 根 / 子策略");
    assert.equal(await page.locator("#btSource").textContent(), "内置模拟行情");
    assert.equal(await page.evaluate(() => typeof shell.drawEquityChart), "function", "the dashboard's chart is in the page");
    assert.equal(await dialog.locator("#btChart svg polyline").count() >= 1, true, "the equity curve is drawn");
    const tiles = await page.locator("#btMetrics .ed-metric span").allTextContents();
    assert.deepEqual(tiles.slice(0, 7), ["最终权益", "总收益率", "最大回撤", "Sharpe", "调仓次数", "活跃区间胜率", "手续费 + 滑点"]);
    assert.match(await page.locator("#btSizing").textContent(), /^仓位分配：按信号强度缩放 · 最大总名义仓位 100\.0%$/);
    assert.match(await page.locator("#btPositions").textContent(), /BTC\/USDT/);
    assert.match(await page.locator("#btSourceLine").textContent(), /^内置模拟行情 · 1 个子信号 · BTC\/USDT 1h \d{4}-\d\d-\d\dT\d\d:\d\d → .* UTC/);
    await expectToast(page, "母策略组合回测完成");
    // The dialog alone: a full-page shot would show the dashboard under the overlay.
    fs.mkdirSync(SCREENSHOTS, { recursive: true });
    await page.locator("#backtestDialog .ed-box").screenshot({ path: path.join(SCREENSHOTS, "editor-backtest.png") });
    await page.locator("#backtestDialog [data-close='backtestDialog']").first().click();

    // Save and run as a paper composite.
    const created = page.waitForResponse((r) => r.url().endsWith("/v1/local/composites") && r.request().method() === "POST");
    await page.getByRole("button", { name: "保存并运行" }).click();
    const answer = await created;
    assert.equal(answer.status(), 200);
    const body = answer.request().postDataJSON();
    assert.equal(body.start_immediately, true);
    assert.equal(body.execution_mode, "paper");
    assert.equal(body.execution_route.mode, "paper");
    assert.equal(body.execution_route.connector_id, PAPER);
    const record = await answer.json();
    await expectToast(page, "主策略已启动：" + record.id);
    assert.equal(await page.locator("#editorDialog.open").count(), 0);
    const status = await page.evaluate(() => api("/v1/local/status"));
    const stored = status.composites.find((c) => c.local_id === body.local_id);
    assert.ok(stored, "the composite is listed in the status");
    assert.equal(stored.name, "我的量价策略");
    assert.equal(stored.children.length, 1);
    assert.equal(stored.children[0].strategy.name, "EMA 趋势子策略");

    // Editing it again fills the form from the record.
    await page.evaluate((c) => editor.editComposite(c), stored);
    assert.equal(await page.locator("#editorTitle").textContent(), "修改主策略 · revision " + stored.revision);
    assert.equal(await page.locator("#saveButton").textContent(), "应用组合参数并重启");
    assert.equal(await page.inputValue("#localId"), body.local_id);
    assert.equal(await page.inputValue("#maxPosition"), "100");
    assert.equal(await page.inputValue("#childName"), "EMA 趋势子策略");
    const updated = page.waitForResponse((r) => r.request().method() === "PUT" && r.url().includes("/v1/local/composites/"));
    await page.getByRole("button", { name: "应用组合参数并重启" }).click();
    assert.equal((await updated).status(), 200);
    await expectToast(page, "主策略已更新为 revision " + (stored.revision + 1));

    refusals.assertOnlySymbolRefusals();
    assertClean(refusals.expected);
  } finally {
    await program.stop();
  }
});

test("child list rules, exposure warning, live draft body and outside text", async () => {
  const program = await startWorkbench();
  const { page, assertClean } = await watchedPage(session.browser);
  const refusals = watchRefusals(page);
  try {
    // The catalog answer carries markup in its texts and a script URL.
    await page.route("**/v1/local/catalog/strategies*", async (route) => {
      const response = await route.fetch();
      const catalog = await response.json();
      catalog.items[0].name = HOSTILE;
      catalog.items[0].summary = "<b>粗体</b>";
      catalog.items[0].research_url = "javascript:window.__hostile=2";
      catalog.child_templates[0].name = HOSTILE;
      await route.fulfill({ response, json: catalog });
    });
    // Symbol lists: Binance answers at once, OKX only when released.
    let releaseOkx;
    const okxHeld = new Promise((resolve) => { releaseOkx = resolve; });
    await page.route("**/v1/local/market-data/symbols*", async (route) => {
      const connector = new URL(route.request().url()).searchParams.get("connector_id");
      if (connector === "halvane.connector.okx-swap-public") {
        await okxHeld;
        await route.fulfill({ json: { connector_id: connector, symbols: [{ symbol: "OKB/USDT" }] } });
        return;
      }
      await route.fulfill({ json: { connector_id: connector, symbols: [
        { symbol: "ETH/USDT", native_symbol: "ETHUSDT" },
        { symbol: "SOL/USDT", native_symbol: "SOL/USDT", dex: "hyperliquid" },
        { symbol: "XYZ-GOLD/USDC", native_symbol: "xyz:GOLD", dex: "xyz", contract_multiplier: 10 },
      ] } });
    });
    const symbolReads = [];
    page.on("request", (request) => { if (request.url().includes("/market-data/symbols")) symbolReads.push(request.url()); });
    await page.goto(program.started.url);
    await openProfessional(page);
    const symbolMessage = page.locator("#symbolMessage");
    // Opening the editor reads no list: the default connector was not chosen by the user.
    assert.equal(await symbolMessage.textContent(), "点击“刷新列表”从 Binance U 本位永续 读取可用合约");
    assert.deepEqual(symbolReads, []);
    await page.getByRole("button", { name: "刷新列表" }).click();
    await symbolMessage.filter({ hasText: "Binance U 本位永续 · 显示 3 / 3 个可用合约" }).waitFor();
    assert.equal(symbolReads.length, 1);
    assert.deepEqual(await page.locator("#symbol option").allTextContents(),
      ["BTC/USDT · 当前策略默认", "ETH/USDT · 原生 ETHUSDT", "SOL/USDT", "XYZ-GOLD/USDC · 原生 xyz:GOLD · xyz · 10×基础单位"]);
    await page.fill("#symbolSearch", "GOLD");
    assert.equal(await symbolMessage.textContent(), "Binance U 本位永续 · 显示 1 / 3 个可用合约");
    assert.equal(await page.locator("#symbol option").count(), 2);
    await page.fill("#symbolSearch", "");
    // An answer for a connector that is no longer selected changes nothing.
    await page.selectOption("#signalConnector", "halvane.connector.okx-swap-public");
    assert.equal(await page.inputValue("#runExchange"), "okx");
    await symbolMessage.filter({ hasText: "正在从 OKX U 本位永续 读取可用合约..." }).waitFor();
    await page.selectOption("#signalConnector", PAPER);
    const okxAnswered = page.waitForResponse((r) => r.url().includes("okx-swap-public"));
    releaseOkx();
    await (await okxAnswered).finished();
    await page.evaluate(() => api("/v1/local/status"));  // one more round trip: the late answer has been handled
    assert.equal(await symbolMessage.textContent(), "内置模拟行情没有交易所合约列表");
    assert.equal(await page.locator("#symbol option", { hasText: "OKB/USDT" }).count(), 0);
    assert.equal(await page.inputValue("#runExchange"), "okx", "the paper source leaves the run exchange alone");

    const cards = page.locator("#templateGrid .ed-template-card");
    await cards.first().waitFor();
    assert.equal(await cards.first().locator("strong").textContent(), HOSTILE);
    assert.equal(await cards.first().locator(".ed-card-summary").textContent(), "<b>粗体</b>");
    assert.equal(await cards.first().locator("a").count(), 0, "a javascript: research URL is not linked");
    assert.equal(await cards.nth(1).locator("a").getAttribute("rel"), "noopener noreferrer");
    assert.equal(await cards.nth(1).locator("a").getAttribute("target"), "_blank");
    assert.match(await cards.nth(1).locator(".ed-card-meta").textContent(), /^\d+ 个子策略 · binance · /);
    assert.equal(await page.locator("#editorDialog img, #editorDialog b").count(), 0);

    // Two children from the same template: its id, then the id with "-2".
    const systemTemplate = await page.evaluate(() => state.childTemplates[1].child_id);
    for (let i = 0; i < 2; i += 1) {
      await page.selectOption("#childTemplate", "1");
      assert.equal(await page.locator("#childStatus").textContent(), "尚未加入");
      await page.getByRole("button", { name: "加入这个子策略" }).click();
      await expectToast(page, `已加入第 ${i + 1} 个子策略`);
    }
    let ids = await page.evaluate(() => state.subStrategies.map((c) => c.child_id));
    assert.deepEqual(ids, [systemTemplate, systemTemplate + "-2"]);

    // Copying the first child inserts "<id>-copy" after it; the copy of a copy
    // whose "-copy" id is taken gets "-copy-2".
    await page.locator('[data-copy-sub="0"]').click();
    await expectToast(page, "已复制子策略，可继续修改公式和参数");
    await page.locator('[data-copy-sub="0"]').click();
    ids = await page.evaluate(() => state.subStrategies.map((c) => c.child_id));
    assert.deepEqual(ids, [systemTemplate, systemTemplate + "-copy-2", systemTemplate + "-copy", systemTemplate + "-2"]);
    assert.match(await page.locator("#childList .ed-child-row").nth(1).locator("strong").textContent(), / 副本$/);

    // A child named with markup is listed as text.
    await page.locator('[data-load-sub="3"]').click();
    await page.fill("#childName", HOSTILE);
    await page.getByRole("button", { name: "保存当前子策略" }).click();
    await expectToast(page, "子策略已保存");
    assert.equal(await page.locator("#childList .ed-child-row").nth(3).locator("strong").textContent(), "4. " + HOSTILE);
    assert.equal(await page.locator("#childList img").count(), 0);

    // Identity checks: a duplicate id is refused and the list stays as it was.
    await page.fill("#childId", systemTemplate);
    await page.getByRole("button", { name: "保存当前子策略" }).click();
    await expectToast(page, "子策略 ID 已存在：" + systemTemplate);
    await page.fill("#childId", systemTemplate + "-2");

    // Removing down to one child; the last one stays.
    for (let i = 0; i < 3; i += 1) await page.locator('[data-remove-sub="0"]').click();
    assert.equal(await page.locator("#childList .ed-child-row").count(), 1);
    await page.locator('[data-remove-sub="0"]').click();
    await expectToast(page, "主策略至少需要保留一个子策略");
    assert.equal(await page.locator("#childList .ed-child-row").count(), 1);

    // Exposure: maximum position × leverage above 100 %.
    const warning = page.locator("#exposureWarning");
    await page.fill("#maxPosition", "50");
    await page.fill("#leverage", "2");
    assert.equal(await warning.isVisible(), false);
    await page.fill("#maxPosition", "100");
    assert.equal(await warning.textContent(),
      "预计最大名义暴露为 200.0%，已超过本金。请核对杠杆、回撤和强平风险。Paper 允许继续，不代表实盘安全门已放开。");
    await page.fill("#leverage", "1");
    assert.equal(await warning.isVisible(), false);

    // Live mode, with one live-capable account in the loaded settings: the
    // draft is never started, whichever button saves it.
    await page.evaluate(() => {
      state.settings = { exchanges: [{ id: "binance", name: "Binance", connector: { installed: true, runtime_supported: true },
        accounts: [{ id: "acct-main", label: "主账户", account_mode: "unified", sandbox: false, validation_status: "valid",
          exchange: "binance", discovered_capabilities: { private_positions: true } }] }] };
      state.tradingMode = "live";
      if (typeof shell.applyTradingMode === "function") shell.applyTradingMode(); else editor.applyTradingMode("live");
    });
    assert.equal(await page.locator("#liveAccountField").isVisible(), true);
    assert.equal(await page.locator("#liveAccount option").first().textContent(), "Binance · 主账户 · 统一账户");
    assert.equal(await page.locator("#liveDraftNotice").isVisible(), true);
    assert.equal(await page.locator("#saveDraftButton").isVisible(), false);
    assert.equal(await page.locator("#saveButton").textContent(), "创建实盘草稿");
    let liveBody = null;
    await page.route("**/v1/local/composites", async (route) => {
      liveBody = route.request().postDataJSON();
      await route.fulfill({ json: { id: "cg-live-draft", revision: 1 } });
    });
    await page.getByRole("button", { name: "创建实盘草稿" }).click();
    await expectToast(page, "实盘母策略草稿已保存，请在列表二次确认：cg-live-draft");
    assert.equal(liveBody.start_immediately, false);
    assert.equal(liveBody.execution_mode, "live");
    assert.deepEqual(
      { mode: liveBody.execution_route.mode, exchange: liveBody.execution_route.exchange,
        connector_id: liveBody.execution_route.connector_id, account_ref: liveBody.execution_route.account_ref },
      { mode: "live", exchange: "binance", connector_id: "halvane.connector.ccxt-binance", account_ref: "acct-main" });

    assert.equal(await page.evaluate(() => window.__hostile), undefined, "no outside text ran as script");
    refusals.assertOnlySymbolRefusals();
    assertClean(refusals.expected);
  } finally {
    await program.stop();
  }
});
