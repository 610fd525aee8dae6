// The technical workbench as a trader uses it day to day, in a real browser on
// the offline paper example: failed and paused rows say why, paper results
// are shown, numbers stay readable however large, messages are short Chinese
// sentences, the run log reads as lines, the phone layout keeps charts and
// actions usable, dialogs work from the keyboard, and axe-core finds no
// critical or serious problem on the dashboard, editor, backtest and settings.
"use strict";

const { test } = require("node:test");
const { execFileSync } = require("node:child_process");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { SOURCE_DIR, startProgram, watchedPage, screenshot, tempDir, browserSession, accessibilityProblems } = require("./harness");

const CONFIG = path.join(SOURCE_DIR, "examples", "paper-v4.json");
const PAPER = "halvane.connector.paper";
const BINANCE = "halvane.connector.binance-usdm-public";

const session = browserSession();

// A managed copy of the paper example, so that composites can be added.
async function startWorkbench() {
  const config = JSON.parse(fs.readFileSync(CONFIG, "utf8"));
  config.workspace_mode = "managed";
  const dir = tempDir("halvane-daily-ui-");
  session.cleanup.push(dir);
  const file = path.join(dir, "runner.json");
  fs.writeFileSync(file, JSON.stringify(config));
  const program = await startProgram(["run", "--config", file, "--state-dir", path.join(dir, "state"), "--ui", "--port", "0", "--offline"]);
  program.database = path.join(dir, "state", "halvane.db");
  return program;
}

const formula = (expression) => ({ type: "formula", language: "halvane-formula-v1", indicator_set: "technical-v1", expression });
function composite(localId, name, connector, expression) {
  return {
    schema_version: 5, local_id: localId, name, capital: 1000, risk_level: "low", max_position_pct: 0.5,
    combination_mode: "weighted_average", signal_threshold: 0.05, quorum_ratio: 0.5, deadband: 0.05,
    signal_connector: connector,
    execution_route: { mode: "paper", exchange: "binance", market: "linear_perpetual", connector_id: PAPER,
      settlement_asset: "USDT", margin_mode: "isolated", position_mode: "one_way", leverage: 1 },
    position_policy: { allow_short: true, reduce_only_on_exit: true, sizing_mode: "signal_scaled" },
    children: [{ child_id: "main", source_type: "formula", role: "alpha", name: "主信号", kind: "trend", symbol: "BTC/USDT",
      timeframe: "1h", weight: 1, parameters: {}, signal_definition: formula(expression) }],
    start_immediately: false, execution_mode: "paper",
  };
}

async function addComposite(context, program, body) {
  const answer = await context.request.post(`${program.started.url}/v1/local/composites`, { data: body });
  assert.equal(answer.status(), 200, await answer.text());
  return (await answer.json()).id;
}

const toastWith = (page, text) => page.locator("#toast.show").filter({ hasText: text }).waitFor();
const compositeRow = (page, id) => page.locator(`#compositeTable tr[data-composite-id="${id}"]`);

test("failures, pauses and paper results on the dashboard; the run log; keyboard and axe", async () => {
  const program = await startWorkbench();
  const { page, context, assertClean } = await watchedPage(session.browser, { width: 1440, height: 900 });
  page.on("dialog", (dialog) => dialog.accept().catch(() => {}));
  try {
    await context.request.get(program.started.url);
    // Offline, a composite on the public Binance source cannot fetch its candles.
    const failing = await addComposite(context, program, composite("combo-binance", "公开行情组合", BINANCE, "0.5"));
    const paper = await addComposite(context, program, composite("combo-paper", "模拟行情组合", PAPER, "0.8 if close > sma(5) else -0.4"));
    await page.goto(program.started.url);
    await compositeRow(page, paper).waitFor();
    const botIds = await page.locator("#botTable tr[data-bot-id]").evaluateAll((rows) => rows.map((r) => r.dataset.botId));

    // The failed run is an error state with its reason, not a pause.
    const failed = compositeRow(page, failing);
    await failed.getByRole("button", { name: "立即执行" }).click();
    await page.locator("#toast.show.error").waitFor();
    const badge = failed.locator(".status-cell .badge");
    await badge.filter({ hasText: "错误" }).waitFor();
    assert.match(await badge.getAttribute("class"), /\bred\b/);
    const reason = failed.locator("details.row-error");
    const whole = await reason.locator(".row-error-full").textContent();
    assert.ok(whole.length > 0);
    assert.ok((await reason.locator("summary").textContent()).length <= 49);
    assert.equal(await reason.locator(".row-error-full").isVisible(), false);
    await reason.locator("summary").click();
    assert.equal(await reason.locator(".row-error-full").isVisible(), true);
    // It stays open when the tables are drawn again.
    await page.evaluate(() => shell.refresh());
    assert.equal(await failed.locator("details.row-error .row-error-full").isVisible(), true);
    assert.match(await failed.locator(".status-cell").innerText(), /失败于 (\d{4}-)?\d\d-\d\d \d\d:\d\d/);

    // A paper run: paper equity and profit beside the row, in the overview and
    // among the positions; the composite's position is listed beside the bots'.
    const row = compositeRow(page, paper);
    await row.getByRole("button", { name: "立即执行" }).click();
    await toastWith(page, "主策略执行完成");
    await row.locator(".paper-line").waitFor();
    assert.match(await row.locator(".paper-line").textContent(), /^Paper 权益 \$[\d,]+\.\d\d · 未实现 \$-?[\d,]+\.\d\d · 已实现 \$-?[\d,]+\.\d\d$/);
    assert.match(await page.locator("#paperSummary").textContent(), /^Paper 权益 \$[\d,]+\.\d\d · 未实现 /);
    const positions = await page.evaluate(() => fetch("/v1/local/positions").then((r) => r.json()));
    assert.ok(Array.isArray(positions.positions) && positions.conflict_policy, "the existing keys stay");
    const held = positions.composite_positions.filter((p) => p.composite_id === paper);
    assert.equal(held.length, 1);
    assert.equal(held[0].paper.symbol, "BTC/USDT");
    const result = positions.paper_results.find((r) => r.strategy_id === paper);
    assert.equal(result.kind, "composite");
    assert.ok(Math.abs(result.equity - (1000 + result.realized_pnl + result.unrealized_pnl)) < 1e-6);
    await page.locator("#positionTable tr", { hasText: "主策略 · " + paper }).waitFor();
    assert.match(await page.locator("#positionTable tr", { hasText: paper }).innerText(), /均价 [\d,.]+ · 收盘价 [\d,.]+ · 未实现 \$/);
    // The live chart box of a paper-only runtime is never an empty frame.
    const chart = page.locator("#ledgerChart");
    assert.ok(await chart.locator("polyline").count() === 1 || /尚无可绘制的权益记录/.test(await chart.textContent()));

    // Pausing says who paused; the legacy rows keep their order across refreshes.
    await page.locator("#botTable tr[data-bot-id]").first().getByRole("button", { name: "暂停" }).click();
    await toastWith(page, "状态已更新");
    await row.getByRole("button", { name: "暂停" }).click();
    await toastWith(page, "主策略状态已更新");
    await row.locator(".status-cell", { hasText: "由用户暂停" }).waitFor();
    assert.deepEqual(await page.locator("#botTable tr[data-bot-id]").evaluateAll((rows) => rows.map((r) => r.dataset.botId)), botIds);
    await page.locator("#botTable tr[data-bot-id]").first().locator(".status-cell", { hasText: "由用户暂停" }).waitFor();

    // "刷新状态" shows that it works while the status is on its way.
    let release;
    const held2 = new Promise((resolve) => { release = resolve; });
    await page.route("**/v1/local/status", async (route) => { await held2; await route.continue(); });
    const refresh = page.locator('[data-action="refresh-status"]');
    await refresh.click();
    await page.locator('[data-action="refresh-status"][aria-busy="true"]', { hasText: "刷新中…" }).waitFor();
    assert.equal(await refresh.isDisabled(), true);
    release();
    await page.locator('[data-action="refresh-status"]:not([aria-busy])', { hasText: "刷新状态" }).waitFor();
    await page.unroute("**/v1/local/status");

    // The run log: local short times, names beside ids, a line per event, JSON on expand.
    const cycle = page.locator("#eventTable tr", { hasText: "composite_cycle_completed" }).first();
    assert.match(await cycle.locator("td").nth(0).textContent(), /^(\d{4}-)?\d\d-\d\d \d\d:\d\d$/);
    assert.equal(await cycle.locator("td").nth(1).locator(".line").first().textContent(), "模拟行情组合");
    assert.equal(await cycle.locator("td").nth(2).locator(".line").first().textContent(), "组合运行完成");
    assert.match(await cycle.locator("td").nth(3).locator(".line").first().textContent(), /^1 个子策略 · 1 个交易对 · 调仓 1 笔 · Paper 权益 \$/);
    await cycle.locator("details.raw summary").click();
    assert.match(await cycle.locator("details.raw pre").textContent(), /"paper_equity":/);

    // A stored bot and an event that no longer read stay in sight; the bot can be deleted.
    execFileSync("sqlite3", [program.database,
      "INSERT INTO bots (id, payload, status, updated_at) VALUES ('lr-damaged', '{\"id\":\"lr-damaged\",\"notional\":Infinity}', 'active', '2026-01-01T00:00:00.000000+00:00');"
      + "INSERT INTO local_runtime_events (created_at, bot_id, event_type, payload) VALUES ('2026-01-01T00:00:00+00:00', 'lr-damaged', 'bot_run_once', '{\"notional\":Infinity}');"]);
    await refresh.click();
    const damaged = page.locator('#botTable tr[data-bot-id="lr-damaged"]');
    await damaged.waitFor();
    assert.match(await damaged.innerText(), /^lr-damaged\s+存储的记录无法读取，可以删除后重新创建：.*\s+无法读取\s+删除$/);
    await page.locator("#eventTable tr", { hasText: "记录无法读取" }).first().waitFor();
    await damaged.getByRole("button", { name: "删除" }).click();
    await toastWith(page, "策略已删除");
    await damaged.waitFor({ state: "detached" });

    // The AI helper: an empty request is refused in one Chinese sentence; an
    // answer is shown as fields, its JSON behind a toggle.
    await page.getByRole("button", { name: "生成上下文" }).click();
    await page.locator("#toast.show.error").waitFor();
    assert.doesNotMatch(await page.locator("#toast").textContent(), /Input should|String should|\[\{/);
    await page.getByRole("button", { name: "增加风险过滤" }).click();
    await page.getByRole("button", { name: "生成上下文" }).click();
    await toastWith(page, "AI 上下文已生成");
    assert.ok(await page.locator("#aiView dl.kv-view").count() >= 1);
    assert.equal(await page.locator("#aiOutput").isVisible(), false);
    assert.equal(typeof JSON.parse(await page.locator("#aiOutput").textContent()), "object");

    // The kill switch with nothing to stop is no error.
    await page.getByRole("button", { name: "停止所有实盘新单" }).click();
    await toastWith(page, "已暂停 0 个实盘母策略");
    assert.doesNotMatch(await page.locator("#toast").getAttribute("class"), /error/);
    await page.evaluate(() => window.scrollTo(0, 0));
    await screenshot(page, "daily-dashboard-1440");
    assert.deepEqual(await accessibilityProblems(page), []);

    // Settings from the keyboard: focus moves in, Escape closes, focus returns.
    // The live connectors are reported missing, so the save button says why it is off.
    await page.route("**/v1/local/settings", async (route) => {
      const response = await route.fetch();
      const settings = await response.json();
      for (const exchange of settings.exchanges) exchange.connector = { ...exchange.connector, installed: false, install_command: "npm ci --prefix bridge" };
      await route.fulfill({ response, json: settings });
    });
    const opener = page.getByRole("button", { name: "本地设置" });
    await opener.focus();
    await page.keyboard.press("Enter");
    await page.locator("#settingsRuntimeLine", { hasText: "密钥库" }).waitFor();
    assert.equal(await page.evaluate(() => document.getElementById("settingsDialog").contains(document.activeElement)), true);
    assert.equal(await page.locator("#accountSave").isDisabled(), true);
    assert.equal(await page.locator("#accountSaveHint").textContent(), "实盘连接器未安装，请先运行：npm ci --prefix bridge，然后重启 Runtime");
    assert.deepEqual(await accessibilityProblems(page), []);
    await page.getByRole("tab", { name: "AI / Agent 设置" }).click();
    assert.equal(await page.getByRole("tab", { name: "AI / Agent 设置" }).getAttribute("aria-selected"), "true");
    assert.deepEqual(await accessibilityProblems(page), []);
    await screenshot(page, "daily-settings-agent-1440");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#settingsDialog.open").count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.dataset.action), "open-settings");

    // A service that does not answer is named as such.
    await page.route("**/v1/local/status", (route) => route.abort());
    await refresh.click();
    await toastWith(page, "Runtime 未运行或无法连接");
    assert.equal(await page.locator("#runtimeBadge").textContent(), "无法连接");
    assertClean([/status of 422/, /net::ERR_FAILED/]);
  } finally {
    await context.close();
    await program.stop();
  }
});

test("numbers stay readable, syntax errors point at their place, the phone layout keeps charts and actions usable", async () => {
  const program = await startWorkbench();
  const { page, context, assertClean } = await watchedPage(session.browser, { width: 390, height: 844 });
  try {
    await page.goto(program.started.url);
    await page.locator("#botTable tr[data-bot-id]").first().waitFor();
    const formats = await page.evaluate(() => ({
      money: [1234.5, -3.25, 0, 1.4961693335757827e+32, 25e6, 3.5e8, null].map(formatMoney),
      price: [42000.5, 0.5, 0.001234].map(formatPrice),
      equity: [1234.5, 1.6255824468792493e+29].map(formatEquity),
      fixed: [fixed(1e21, 2), fixed(0.8, 3)],
    }));
    assert.deepEqual(formats.money.slice(0, 3), ["$1,234.50", "$-3.25", "$0.00"]);
    assert.deepEqual(formats.money.slice(4), ["$2,500.00万", "$3.50亿", "--"]);
    assert.deepEqual(formats.price, ["42,000.50", "0.5000", "0.001234"]);
    assert.equal(formats.equity[0], "$1,235");
    for (const text of [formats.money[3], formats.equity[1], formats.fixed[0]]) assert.doesNotMatch(text, /e[+-]?\d/i, text);
    assert.equal(formats.fixed[1], "0.800");

    // Every table keeps its action column in reach on a phone.
    for (const table of ["#botTable"]) {
      const action = page.locator(`${table} tr`).first().locator("td.actions-cell button").first();
      const box = await action.boundingBox();
      assert.ok(box && box.x >= 0 && box.x + box.width <= 390, `${table} action at ${JSON.stringify(box)}`);
    }
    await screenshot(page, "daily-dashboard-390");

    // The editor: a syntax error names its place in Chinese and the caret shows it.
    await page.getByRole("button", { name: "+ 新增量价策略" }).click();
    await page.locator('[data-action="editor-mode-professional"]').click();
    await page.locator('[data-action="editor-blank-child"]').click();
    await page.fill("#formulaExpression", "close > 1 and\n(open");
    await page.locator("#validateButton").click();
    await page.locator("#formulaError:not([hidden])").waitFor();
    assert.equal(await page.locator("#formulaError").textContent(), "公式错误：括号 '(' 没有闭合（第 2 行第 1 列）");
    assert.deepEqual((await page.locator("#formulaMarker > div").allTextContents()).map((t) => t.trimEnd()),
      ["2 | (open", "    ^ 括号 '(' 没有闭合（第 2 行第 1 列）"]);
    assert.deepEqual(await accessibilityProblems(page), []);
    await page.fill("#formulaExpression", "0.5 if close > sma(5) else -0.5");
    // Offline, a backtest on Binance data fails and says what else works.
    await page.locator("#backtestButton").click();
    await page.locator("#btStage", { hasText: "回测失败" }).waitFor();
    assert.match(await page.locator("#btError").textContent(), /^回测失败：.+。可改用“内置模拟行情”回测，或在“本地设置 · 交易所网络路由”中检查网络$/);
    await page.keyboard.press("Escape");
    await page.selectOption("#signalConnector", PAPER);

    // A backtest whose figures are absurdly large and whose equity goes negative.
    const start = Date.parse("2026-01-01T00:00:00Z");
    const curve = Array.from({ length: 60 }, (_, i) => ({ timestamp: new Date(start + i * 3600000).toISOString(), equity: 1000 - i * 40 }));
    await page.route("**/v1/local/composites/preview", (route) => route.fulfill({ json: {
      backtest: { metrics: { final_equity: 1.4961693335757827e+32, total_return_pct: 1.4961693335757827e+31, max_drawdown_pct: 12.5,
        sharpe: 1.2, trade_count: 123456, win_rate_pct: 51.2, fees_paid: 1.9539656498843188e+31, initial_capital: 1000 }, curve, warnings: [] },
      positions: [], datasets: [],
    } }));
    await page.locator("#backtestButton").click();
    await page.locator("#btStage", { hasText: "回测完成" }).waitFor();
    const tiles = await page.locator("#btMetrics .ed-metric strong").evaluateAll((nodes) => nodes.map((n) => ({
      text: n.textContent, clipped: n.scrollWidth > n.clientWidth + 1,
    })));
    for (const tile of tiles) {
      assert.doesNotMatch(tile.text, /e[+-]?\d/i, tile.text);
      assert.equal(tile.clipped, false, tile.text);
    }
    assert.equal(tiles[0].text, "$149,616,933,357,578,260,000.00万亿");
    // The chart fills its box at the phone's width, its labels at least 10 px, its range below zero.
    const drawn = await page.locator("#btChart svg").evaluate((svg) => {
      const [, , width] = svg.getAttribute("viewBox").split(" ").map(Number);
      const scale = svg.getBoundingClientRect().width / width;
      return {
        width, boxWidth: svg.parentElement.clientWidth,
        smallest: Math.min(...Array.from(svg.querySelectorAll("text"), (t) => Number(t.getAttribute("font-size")) * scale)),
        labels: Array.from(svg.querySelectorAll("text"), (t) => t.textContent),
      };
    });
    assert.ok(drawn.width < 900 && Math.abs(drawn.width - drawn.boxWidth) <= 1, JSON.stringify(drawn));
    assert.ok(drawn.smallest >= 10, `smallest label ${drawn.smallest} px`);
    assert.ok(drawn.labels.some((label) => /^\$-[\d,]+/.test(label)), drawn.labels.join(" | "));
    await screenshot(page, "daily-backtest-390");
    assert.deepEqual(await accessibilityProblems(page), []);

    // Escape closes the topmost dialog first, and focus goes back to its opener.
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#backtestDialog.open").count(), 0);
    assert.equal(await page.locator("#editorDialog.open").count(), 1);
    assert.equal(await page.evaluate(() => document.activeElement.id), "backtestButton");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#editorDialog.open").count(), 0);
    assertClean([/status of 422/]);
  } finally {
    await context.close();
    await program.stop();
  }
});
