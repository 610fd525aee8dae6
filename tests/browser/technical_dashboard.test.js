// The technical workbench's dashboard in a real browser, served by `run --ui`
// on the offline paper example: the example bots, pause and resume, the live
// activation phrase, outside text that must stay text, the equity format and
// chart, and the narrow layouts.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { SOURCE_DIR, startProgram, watchedPage, screenshot, tempDir, browserSession } = require("./harness");

const CONFIG = path.join(SOURCE_DIR, "examples", "paper-v4.json");
const LIVE_PHRASE = "K_TBYGDPODMQ_BLNI_QOR_TQGSV_KAUI_XQMCFG";
const HOSTILE = "<img src=x onerror=alert(1)>";
const CLOSER = "</script><script>window.injected=4</script><!--<script>";

const session = browserSession();

async function startWorkbench(config = CONFIG) {
  const state = tempDir("halvane-technical-ui-");
  session.cleanup.push(state);
  return startProgram(["run", "--config", config, "--state-dir", state, "--ui", "--port", "0", "--offline"]);
}

// A page that fails the test as soon as any alert/confirm/prompt opens.
async function openPage(program, viewport) {
  const watched = await watchedPage(session.browser, viewport);
  watched.dialogs = [];
  watched.page.on("dialog", (dialog) => {
    watched.dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  await watched.page.goto(program.started.url);
  await watched.page.locator("#botTable tr[data-bot-id]").first().waitFor();
  await watched.page.locator("#runtimeBadge").filter({ hasText: /^Runtime / }).waitFor();
  return watched;
}

const botRow = (page, name) => page.locator("#botTable tr[data-bot-id]").filter({ hasText: name });
const toastWith = (page, text) => page.locator("#toast.show").filter({ hasText: text }).waitFor();

test("the dashboard lists the example bots and pauses and resumes one", async () => {
  const program = await startWorkbench();
  const { page, context, assertClean, dialogs } = await openPage(program);
  try {
    assert.equal(await page.title(), "Halvane 本地量价策略工作台");
    const rows = page.locator("#botTable tr[data-bot-id]");
    assert.equal(await rows.count(), 2);
    const btc = botRow(page, "BTC 双均线趋势（Paper）");
    const eth = botRow(page, "ETH 公式动量（Paper）");
    assert.match(await btc.innerText(), /BTC\/USDT\s+1h\s+内置 trend/);
    assert.match(await eth.innerText(), /ETH\/USDT\s+4h\s+0\.6 if macd_hist/);
    assert.match(await btc.innerText(), /paper · PAPER/);
    // Capital of both example bots: 1000 + 2000.
    assert.equal(await page.locator("#accountValue").textContent(), "$3,000.00");
    assert.equal(await page.locator("#activeCount").textContent(), "2");
    assert.equal(await page.locator("#runtimeBadge").textContent(), "Runtime 运行中 · 2 个主策略/兼容实例");
    assert.match(await page.locator("#botPulse").getAttribute("class"), /\bon\b/);
    assert.equal(await page.locator("#liveModeButton").getAttribute("title"), "需用 --enable-live 重启 Runtime");
    assert.equal(await page.locator("#compositeTable").innerText(), "暂无主策略，点击“新增量价策略”创建");
    assert.equal(await page.locator("#positionTable tr").count(), 2);
    assert.match(await page.locator("#positionTable").innerText(), /Paper 记录/);
    assert.match(await page.locator("#eventTable").innerText(), /bot_result/);
    const brand = page.locator("a.brand");
    assert.equal(await brand.getAttribute("target"), "_blank");
    assert.equal(await brand.getAttribute("rel"), "noopener noreferrer");
    await screenshot(page, "dashboard");

    // Pause: the row turns to 暂停 with an 启用 button, and the service agrees.
    await btc.getByRole("button", { name: "暂停" }).click();
    await toastWith(page, "状态已更新");
    await btc.locator(".badge", { hasText: "暂停" }).waitFor();
    assert.equal(await page.locator("#activeCount").textContent(), "1");
    const paused = await page.evaluate(() => fetch("/v1/local/status").then((r) => r.json()));
    assert.equal(paused.bots.find((b) => b.strategy.name === "BTC 双均线趋势（Paper）").status, "paused");

    await btc.getByRole("button", { name: "启用" }).click();
    await btc.locator(".badge", { hasText: "启用" }).waitFor();
    assert.equal(await page.locator("#activeCount").textContent(), "2");
    const resumed = await page.evaluate(() => fetch("/v1/local/status").then((r) => r.json()));
    assert.equal(resumed.bots.find((b) => b.strategy.name === "BTC 双均线趋势（Paper）").status, "active");

    // The editor opens from the control card and from a row.
    const refusedByService = [];
    page.on("response", (response) => { if (response.status() === 422) refusedByService.push(new URL(response.url()).pathname); });
    await page.getByRole("button", { name: "+ 新增量价策略" }).click();
    await page.locator("#editorDialog.open").waitFor();
    await page.locator('#editorDialog.open [data-close="editorDialog"]').first().click();
    assert.equal(await page.locator("#editorDialog.open").count(), 0);
    await btc.getByRole("button", { name: "修改参数" }).click();
    await page.locator("#editorDialog.open").waitFor();
    await page.locator('#editorDialog.open [data-close="editorDialog"]').first().click();

    // The context of a row fills the context box.
    await eth.getByRole("button", { name: "上下文" }).click();
    await page.locator("#contextView dt", { hasText: "context_version" }).waitFor();
    assert.match(await page.locator("#contextOutput").textContent(), /"context_version": 1/);
    assert.equal(await page.locator("#contextDetails").getAttribute("open"), "");

    // Declining a delete sends nothing.
    const deletes = [];
    page.on("request", (request) => { if (request.method() === "DELETE") deletes.push(request.url()); });
    await eth.getByRole("button", { name: "删除" }).click();
    assert.deepEqual(dialogs, ["确认删除策略「ETH 公式动量（Paper）」？"]);
    await page.waitForTimeout(200);
    assert.deepEqual(deletes, []);
    assert.equal(await rows.count(), 2);
    // Opening the editor reads no exchange symbol list, so nothing is refused.
    assert.deepEqual(refusedByService, []);
    assertClean();
  } finally {
    await context.close();
    const exit = await program.stop();
    assert.equal(exit.code, 0, `the service did not stop cleanly: ${program.stderr()}`);
  }
});

test("the live activation dialog sends only the exact phrase, trimmed", async () => {
  const program = await startWorkbench();
  const { page, context, assertClean, dialogs } = await openPage(program);
  try {
    const activations = [];
    page.on("request", (request) => {
      if (request.url().includes("/activate-live")) activations.push({ url: request.url(), body: request.postData() });
    });
    const id = await page.locator("#botTable tr[data-bot-id]").first().getAttribute("data-bot-id");
    // The example bots are Paper bots, so the dialog is opened the way a live row's button opens it.
    await page.evaluate((botId) => openLiveDialog(botId), id);
    await page.locator("#liveDialog.open").waitFor();
    assert.equal(await page.locator("#livePhrase").inputValue(), "");

    for (const wrong of ["", "k_tbygdpodmq_blni_qor_tqgsv_kaui_xqmcfg", LIVE_PHRASE.slice(0, -1), `${LIVE_PHRASE} x`]) {
      await page.locator("#livePhrase").fill(wrong);
      await page.getByRole("button", { name: "确认激活实盘" }).click();
      await toastWith(page, "二次确认语不匹配，未激活");
    }
    await page.waitForTimeout(200);
    assert.deepEqual(activations, []);
    assert.equal(await page.locator("#liveDialog.open").count(), 1);

    // With surrounding spaces the phrase is accepted and sent; the service
    // refuses legacy bots, and the dialog stays open with its message.
    await page.locator("#livePhrase").fill(`  ${LIVE_PHRASE}  `);
    await page.getByRole("button", { name: "确认激活实盘" }).click();
    await toastWith(page, "旧版单策略实盘已停用");
    assert.equal(activations.length, 1);
    assert.equal(activations[0].url, `${program.started.url}/v1/local/bots/${id}/activate-live`);
    assert.deepEqual(JSON.parse(activations[0].body), { confirmation: LIVE_PHRASE });

    // Reopening clears the input.
    await page.locator("#liveDialog").getByRole("button", { name: "取消" }).click();
    assert.equal(await page.locator("#liveDialog.open").count(), 0);
    await page.evaluate((botId) => openLiveDialog(botId), id);
    assert.equal(await page.locator("#livePhrase").inputValue(), "");
    assert.deepEqual(dialogs, []);
    assertClean([/status of 422/]);
  } finally {
    await context.close();
    await program.stop();
  }
});

test("names and event texts from outside are shown as text, never as markup", async () => {
  const config = JSON.parse(fs.readFileSync(CONFIG, "utf8"));
  config.workspace_mode = "managed";
  config.bots[0].strategy.name = HOSTILE;
  // The page carries the status inline: a name must not end that block.
  config.bots[1].strategy.name = CLOSER;
  const dir = tempDir("halvane-technical-ui-config-");
  session.cleanup.push(dir);
  const file = path.join(dir, "runner.json");
  fs.writeFileSync(file, JSON.stringify(config));
  const program = await startWorkbench(file);
  const { page, context, assertClean, dialogs } = await watchedPage(session.browser).then((watched) => {
    watched.dialogs = [];
    watched.page.on("dialog", (dialog) => { watched.dialogs.push(dialog.message()); dialog.dismiss().catch(() => {}); });
    return watched;
  });
  try {
    // A second hostile strategy through the API before the page is loaded; the
    // control cookie comes with the page's own address.
    await context.request.get(program.started.url);
    const created = await context.request.post(`${program.started.url}/v1/local/strategies`, {
      data: {
        local_id: "hostile-api", strategy_plugin: "halvane.strategy.formula-v1", signal_connector: "halvane.connector.paper",
        kind: "trend", name: `<b id="bold">${HOSTILE}</b>`, signal_definition: { type: "formula", expression: "0" },
      },
    });
    assert.equal(created.status(), 200, await created.text());
    const markupEvent = {
      id: 99, created_at: "2026-01-02T03:04:05+00:00", bot_id: '<svg onload="window.injected=1">',
      event_type: "<script>window.injected=2</script>", payload: '<img src=x id="injected" onerror="window.injected=3">',
    };
    await page.route("**/v1/local/events?*", async (route) => {
      const response = await route.fetch();
      const events = await response.json();
      await route.fulfill({ response, json: [markupEvent, ...events] });
    });
    await page.goto(program.started.url);
    await page.locator("#botTable tr[data-bot-id]").nth(2).waitFor();
    const names = await page.locator("#botTable tr[data-bot-id] td:first-child strong").allTextContents();
    assert.ok(names.includes(HOSTILE), names.join(" | "));
    assert.ok(names.includes(`<b id="bold">${HOSTILE}</b>`), names.join(" | "));
    assert.ok(names.includes(CLOSER), names.join(" | "));
    assert.match(await page.locator("#positionTable").innerText(), /<img src=x onerror=alert\(1\)>/);
    const eventRow = page.locator("#eventTable tr").first();
    assert.equal(await eventRow.locator("td").nth(1).textContent(), markupEvent.bot_id);
    assert.equal(await eventRow.locator("td").nth(2).textContent(), markupEvent.event_type);
    assert.equal(await eventRow.locator("td").nth(3).textContent(), markupEvent.payload);
    // The context of the hostile bot is shown as JSON text.
    await page.locator("#botTable tr[data-bot-id]").filter({ hasText: HOSTILE }).first().getByRole("button", { name: "上下文" }).click();
    await page.locator("#contextView").filter({ hasText: HOSTILE }).first().waitFor();
    assert.ok((await page.locator("#contextOutput").textContent()).includes(HOSTILE));

    assert.equal(await page.locator("#botTable img, #eventTable img, #eventTable svg, #eventTable script, #contextView img, #bold, #injected").count(), 0);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    assert.deepEqual(dialogs, []);
    assertClean();
  } finally {
    await context.close();
    await program.stop();
  }
});

test("equity format and the chart's thinning, evaluated in the page", async () => {
  const program = await startWorkbench();
  const { page, context, assertClean } = await openPage(program);
  try {
    const formats = await page.evaluate(() => [1234.5, 999.5, -1500, 0, 1000, 999.994, null].map((v) => formatEquity(v)));
    assert.deepEqual(formats, ["$1,235", "$999.50", "$-1,500", "$0.00", "$1,000", "$999.99", "--"]);
    // The grouping written out reads as the browser's en-US formatter would
    // write it: half away from zero on the shortest decimal form, any size.
    const mismatches = await page.evaluate(() => {
      const values = [0, -0, 0.005, 1.005, -0.004, -0.005, 2.5, 999.995, 999999.995, 1234567.891, 5e-7, 1e-7,
        0.000123456, 99.5, 1e21, 1.2345678901234568e29, 1e308, -98765.4321];
      const out = [];
      for (const v of values) for (const digits of [0, 2, 3, 8]) {
        const expected = v.toLocaleString("en-US", { minimumFractionDigits: digits, maximumFractionDigits: digits });
        if (grouped(v, digits) !== expected) out.push(`${v}/${digits}: ${grouped(v, digits)} != ${expected}`);
      }
      return out;
    });
    assert.deepEqual(mismatches, []);

    // Equity i at minute i: the polyline's x coordinates give back the indices kept.
    const drawn = await page.evaluate(() => {
      const measure = (n) => {
        const box = document.createElement("div");
        document.body.append(box);
        const start = Date.parse("2026-01-01T00:00:00Z");
        const points = Array.from({ length: n }, (_, i) => ({ t: new Date(start + i * 60000).toISOString(), equity: 1000 + i }));
        shell.drawEquityChart(box, points, 1000);
        const line = box.querySelector("polyline");
        const xs = line.getAttribute("points").trim().split(/\s+/).map((pair) => Number(pair.split(",")[0]));
        const indices = xs.map((x) => Math.round(((x - 88) / (900 - 88 - 24)) * (n - 1)));
        const gradient = box.querySelector("svg > defs > linearGradient");
        const area = box.querySelector("path");
        const result = {
          indices, viewBox: box.querySelector("svg").getAttribute("viewBox"),
          gradient: gradient ? gradient.id : null, areaFill: area ? area.getAttribute("fill") : null,
          texts: Array.from(box.querySelectorAll("text"), (t) => t.textContent),
          dashed: box.querySelectorAll("line[stroke-dasharray]").length,
        };
        box.remove();
        return result;
      };
      const few = document.createElement("div");
      shell.drawEquityChart(few, [{ t: "2026-01-01T00:00:00Z", equity: 1 }], 1);
      return { whole: measure(250), thinned: measure(5000), few: few.textContent, polylines: few.querySelectorAll("polyline").length };
    });
    assert.deepEqual(drawn.whole.indices, Array.from({ length: 250 }, (_, i) => i));
    const expected = Array.from({ length: 1250 }, (_, i) => i * 4).concat([4999]);
    assert.deepEqual(drawn.thinned.indices, expected);
    assert.equal(drawn.whole.viewBox, "0 0 900 340");
    assert.ok(drawn.whole.gradient, "the area's gradient is an SVG linearGradient");
    assert.equal(drawn.whole.areaFill, `url(#${drawn.whole.gradient})`);
    assert.notEqual(drawn.whole.gradient, drawn.thinned.gradient);
    assert.equal(drawn.whole.dashed, 1);
    // Values 1000..1249 padded by 8 % of their range (19.92) on both sides.
    for (const label of ["初始权益", "权益 USD / 净值", "UTC 时间", "$980.08", "净值 0.980", "$1,269", "净值 1.269", "01-01 00:00", "01-01 04:09"]) {
      assert.ok(drawn.whole.texts.includes(label), `${label} in ${drawn.whole.texts.join(" | ")}`);
    }
    // 5000 minutes span more than two days: the time labels become dates.
    assert.ok(drawn.thinned.texts.includes("2026-01-01"), drawn.thinned.texts.join(" | "));
    assert.equal(drawn.few, "权益点不足，无法绘制曲线");
    assert.equal(drawn.polylines, 0);
    assertClean();
  } finally {
    await context.close();
    await program.stop();
  }
});

test("the page arrives with the legacy table's first rows, the very ones the script draws first", async () => {
  const config = JSON.parse(fs.readFileSync(CONFIG, "utf8"));
  config.workspace_mode = "managed";
  config.bots[0].strategy.name = '"><img src=x onerror="window.injected=5">';
  config.bots[1].strategy.name = "</script><b id=\"bold\">粗</b>";
  const dir = tempDir("halvane-technical-ui-config-");
  session.cleanup.push(dir);
  const file = path.join(dir, "runner.json");
  fs.writeFileSync(file, JSON.stringify(config));
  const program = await startWorkbench(file);
  const { page, context, assertClean } = await watchedPage(session.browser);
  try {
    // A failed bot (offline, the public source has no candles), a paused one
    // and a rule that is cut: every state the first drawing writes.
    await context.request.get(program.started.url);
    const created = await context.request.post(`${program.started.url}/v1/local/strategies`, {
      data: {
        local_id: "offline-public", strategy_plugin: "halvane.strategy.formula-v1",
        signal_connector: "halvane.connector.binance-usdm-public", kind: "trend", name: "公开行情 & <失败>",
        signal_definition: { type: "formula", expression: "0.5 if close > sma(20) and rsi(14) < 70 and close > ema(50) else -0.5" },
      },
    });
    assert.equal(created.status(), 200, await created.text());
    const failing = (await created.json()).id;
    await context.request.post(`${program.started.url}/v1/local/bots/${failing}/run-once`);
    const status = await (await context.request.get(`${program.started.url}/v1/local/status`)).json();
    assert.equal(status.bots.find((bot) => bot.id === failing).status, "error");
    const paused = status.bots.find((bot) => bot.id !== failing).id;
    assert.equal((await context.request.post(`${program.started.url}/v1/local/bots/${paused}/pause`)).status(), 200);

    // Without its script the page already shows the rows, names as text.
    const bare = await context.newPage();
    await bare.route("**/assets/technical-workbench.js", (route) => route.abort());
    await bare.goto(program.started.url);
    const served = await bare.locator("#botTable").evaluate((body) => body.innerHTML);
    assert.equal(await bare.locator("#botTable tr[data-bot-id]").count(), 3);
    const names = await bare.locator("#botTable tr[data-bot-id] td:first-child strong").allTextContents();
    assert.ok(names.includes(config.bots[0].strategy.name) && names.includes(config.bots[1].strategy.name), names.join(" | "));
    assert.equal(await bare.locator("#botTable img, #botTable b, #bold").count(), 0);
    assert.equal(await bare.evaluate(() => window.injected), undefined);
    assert.match(await bare.locator(`#botTable tr[data-bot-id="${failing}"]`).innerText(), /错误[\s\S]*失败于 (\d{4}-)?\d\d-\d\d \d\d:\d\d/);
    assert.match(await bare.locator(`#botTable tr[data-bot-id="${paused}"]`).innerText(), /暂停[\s\S]*由用户暂停/);
    await bare.close();

    // With it, and before the run log and the paper results arrive, the rows
    // the script drew in their place are the same, element for element.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route(/\/v1\/local\/(positions|events|trading-ledger)/, async (route) => { await held; await route.continue(); });
    await page.goto(program.started.url);
    await page.waitForFunction(() => typeof shell.refresh === "function" && !document.getElementById("statusSnapshot"));
    assert.equal(await page.locator("#botTable").evaluate((body) => body.innerHTML), served);
    release();
    await page.locator("#runtimeBadge").filter({ hasText: /^Runtime / }).waitFor();
    assert.equal(await page.evaluate(() => window.injected), undefined);
    assertClean();
  } finally {
    await context.close();
    await program.stop();
  }
});

test("a long table: its first rows from the page itself, every row in creation order, drawn again in place", async () => {
  const config = JSON.parse(fs.readFileSync(CONFIG, "utf8"));
  config.workspace_mode = "managed";
  config.bots = Array.from({ length: 130 }, (_, i) => ({
    ...config.bots[i % 2], local_id: `many-${i}`, strategy: { ...config.bots[i % 2].strategy, name: `策略 ${i}` },
  }));
  const dir = tempDir("halvane-technical-ui-config-");
  session.cleanup.push(dir);
  const file = path.join(dir, "runner.json");
  fs.writeFileSync(file, JSON.stringify(config));
  const program = await startWorkbench(file);
  const { page, context, assertClean } = await watchedPage(session.browser);
  try {
    // The status request is held: the rows can only come with the page.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let asked = 0;
    await page.route("**/v1/local/status", async (route) => { asked += 1; await held; await route.continue(); });
    await page.goto(program.started.url);
    const rows = page.locator("#botTable tr[data-bot-id]");
    await rows.nth(129).waitFor({ state: "attached" });
    assert.equal(asked, 0);
    assert.equal(await page.locator("#statusSnapshot").count(), 0, "the block is read once and removed");
    const order = async () => rows.evaluateAll((list) => list.map((row) => row.dataset.botId));
    const first = await order();
    assert.equal(first.length, 130);
    assert.equal(new Set(first).size, 130);
    release();
    const status = await page.evaluate(() => fetch("/v1/local/status").then((r) => r.json()));
    const created = [...status.bots].sort((a, b) => (a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : a.id < b.id ? -1 : 1));
    assert.deepEqual(first, created.map((bot) => bot.id));

    // Two refreshes on top of each other, then one with a bot gone: the rows
    // are replaced in place, never doubled, and the last drawing wins.
    await page.evaluate(() => Promise.all([shell.refresh(), shell.refresh()]));
    await page.waitForFunction(() => document.querySelectorAll("#botTable tr").length === 130
      && !document.querySelector("#botTable td.empty"));
    assert.deepEqual(await order(), first);
    const gone = first[5];
    const deleted = await page.evaluate((id) => fetch(`/v1/local/bots/${id}`, { method: "DELETE" }).then((r) => r.status), gone);
    assert.equal(deleted, 200);
    await page.evaluate(() => shell.refresh());
    await page.waitForFunction(() => document.querySelectorAll("#botTable tr").length === 129);
    assert.deepEqual(await order(), first.filter((id) => id !== gone));
    assertClean();
  } finally {
    await context.close();
    await program.stop();
  }
});

test("the layout folds at 768 px and 560 px", async () => {
  const program = await startWorkbench();
  const { page, context, assertClean } = await openPage(program);
  const columns = (selector) => page.locator(selector).first().evaluate((node) => getComputedStyle(node).gridTemplateColumns.split(" ").length);
  try {
    assert.equal(await columns(".grid-2"), 2);
    assert.equal(await columns(".metrics"), 3);
    assert.equal(await columns(".metrics.four"), 4);

    await page.setViewportSize({ width: 767, height: 900 });
    assert.equal(await columns(".grid-2"), 1);
    assert.equal(await columns(".metrics"), 2);
    assert.equal(await columns(".metrics.four"), 2);
    assert.equal(await page.locator("#runtimeBadge").isVisible(), true);

    await page.setViewportSize({ width: 768, height: 900 });
    assert.equal(await columns(".grid-2"), 2);

    await page.setViewportSize({ width: 559, height: 900 });
    assert.equal(await columns(".metrics"), 1);
    assert.equal(await columns(".metrics.four"), 1);
    assert.equal(await page.locator("#runtimeBadge").isVisible(), false);
    assert.equal(await page.locator(".mode-switch").isVisible(), true);
    // Nothing is wider than the narrow window but the scrolling tables.
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `page overflows by ${overflow} px`);
    await screenshot(page, "dashboard-narrow");

    await page.setViewportSize({ width: 560, height: 900 });
    assert.equal(await page.locator("#runtimeBadge").isVisible(), true);
    assertClean();
  } finally {
    await context.close();
    await program.stop();
  }
});

test("a paper composite's row: children, run, positions, pause and delete", async () => {
  const config = JSON.parse(fs.readFileSync(CONFIG, "utf8"));
  config.workspace_mode = "managed";
  const dir = tempDir("halvane-technical-ui-composite-");
  session.cleanup.push(dir);
  const file = path.join(dir, "runner.json");
  fs.writeFileSync(file, JSON.stringify(config));
  const program = await startWorkbench(file);
  const watched = await watchedPage(session.browser);
  const { page, context, assertClean } = watched;
  const dialogs = [];
  let acceptDialogs = false;
  page.on("dialog", (dialog) => { dialogs.push(dialog.message()); (acceptDialogs ? dialog.accept() : dialog.dismiss()).catch(() => {}); });
  const formula = (expression) => ({ type: "formula", language: "halvane-formula-v1", indicator_set: "technical-v1", expression });
  try {
    await context.request.get(program.started.url);
    const created = await context.request.post(`${program.started.url}/v1/local/composites`, {
      data: {
        schema_version: 5, local_id: "combo-test", name: "组合 <i>测试</i>", capital: 1500, risk_level: "low", max_position_pct: 0.5,
        combination_mode: "weighted_average", signal_threshold: 0.05, quorum_ratio: 0.5, deadband: 0.05,
        signal_connector: "halvane.connector.paper",
        execution_route: { mode: "paper", exchange: "binance", market: "linear_perpetual", connector_id: "halvane.connector.paper",
          settlement_asset: "USDT", margin_mode: "isolated", position_mode: "one_way", leverage: 2 },
        position_policy: { allow_short: true, reduce_only_on_exit: true, sizing_mode: "signal_scaled" },
        children: [
          { child_id: "long", source_type: "formula", role: "alpha", name: "始终做多", kind: "trend", symbol: "BTC/USDT", timeframe: "1h", weight: 1, parameters: {}, signal_definition: formula("0.8") },
          { child_id: "short", source_type: "formula", role: "alpha", name: "做空以太", kind: "trend", symbol: "ETH/USDT", timeframe: "4h", weight: 2, parameters: {}, signal_definition: formula("-0.5") },
        ],
        start_immediately: false, execution_mode: "paper",
      },
    });
    assert.equal(created.status(), 200, await created.text());
    await page.goto(program.started.url);
    const row = page.locator("#compositeTable tr[data-composite-id]");
    await row.waitFor();
    const cells = row.locator("td");
    assert.equal(await cells.nth(0).locator("strong").textContent(), "组合 <i>测试</i>");
    assert.equal(await cells.nth(0).locator(".sub").textContent(), "本地自定义主策略 · revision 1 · weighted_average · PAPER");
    assert.deepEqual(await cells.nth(1).locator(".line").allTextContents(),
      ["BTC/USDT 1h · alpha · Formula × 1", "ETH/USDT 4h · alpha · Formula × 2"]);
    assert.equal(await cells.nth(2).textContent(), "尚未运行");
    assert.match(await cells.nth(3).innerText(), /^binance · linear_perpetual · 2× · 允许做空 · 按信号缩放 · 信号与执行分离\s+无仓位$/);
    assert.equal(await page.locator("#accountValue").textContent(), "$4,500.00");

    await row.getByRole("button", { name: "立即执行" }).click();
    await toastWith(page, "主策略执行完成");
    await cells.nth(2).filter({ hasText: "BTC/USDT 0.800" }).waitFor();
    assert.deepEqual(await cells.nth(2).locator(".line").allTextContents(), ["BTC/USDT 0.800", "ETH/USDT -0.500"]);
    const positions = await cells.nth(3).innerText();
    // 1500 × 0.5 × 2 spread by weight: BTC 0.8 × 1/3 → 40 %, $600; ETH -0.5 × 2/3 → -25 %, $375.
    assert.match(positions, /BTC\/USDT 多 0\.800\s+组合权重 40\.00% · \$600\.00 · \d+\.\d{6} 币 · 标记价 \d+\.\d{4}/);
    assert.match(positions, /ETH\/USDT 空 0\.500\s+组合权重 -25\.00% · \$375\.00/);
    await cells.nth(4).locator(".badge", { hasText: "运行中" }).waitFor();
    await page.evaluate(() => window.scrollTo(0, 0));
    await screenshot(page, "dashboard-composite");

    await row.getByRole("button", { name: "暂停" }).click();
    await toastWith(page, "主策略状态已更新");
    await cells.nth(4).locator(".badge", { hasText: "暂停" }).waitFor();
    await row.getByRole("button", { name: "启用" }).waitFor();

    const deletes = [];
    page.on("request", (request) => { if (request.method() === "DELETE") deletes.push(request.url()); });
    await row.getByRole("button", { name: "删除" }).click();
    await page.waitForTimeout(200);
    assert.deepEqual(deletes, []);
    acceptDialogs = true;
    await row.getByRole("button", { name: "删除" }).click();
    await page.locator("#compositeTable").filter({ hasText: "暂无主策略，点击“新增量价策略”创建" }).waitFor();
    assert.deepEqual(dialogs, ["确认删除主策略「组合 <i>测试</i>」？", "确认删除主策略「组合 <i>测试</i>」？"]);
    assert.equal(deletes.length, 1);
    assert.equal(await page.locator("#compositeTable i").count(), 0);
    assertClean();
  } finally {
    await context.close();
    await program.stop();
  }
});

test("the live ledger: figures, curve, order rows and their confirmations, the kill switch", async () => {
  const program = await startWorkbench();
  const watched = await watchedPage(session.browser);
  const { page, context, assertClean } = watched;
  const dialogs = [];
  let acceptDialogs = false;
  page.on("dialog", (dialog) => { dialogs.push(dialog.message()); (acceptDialogs ? dialog.accept() : dialog.dismiss()).catch(() => {}); });
  // An offline Paper run places no live orders, so the ledger's answer is
  // replaced by one with two orders; every other request reaches the service.
  const order = (fields) => ({
    exchange: "binance", symbol: "BTC/USDT:USDT", side: "buy", reduce_only: false, requested_base_amount: 0.002,
    filled: 0, average: null, fee: 0, cycle_equity_change: null, unrealized_pnl_after: null, ...fields,
  });
  const ledger = {
    schema_version: 1, strategy_id: null, order_count: 2, net_pnl_since_tracking: 234.5, secret_material_included: false,
    latest: { equity: 10234.5, unrealized_pnl: -12.5, observed_at: "2026-01-03T00:00:00+00:00" },
    equity_curve: [
      { equity: 10000, observed_at: "2026-01-01T00:00:00+00:00" },
      { equity: 10100, observed_at: "2026-01-02T00:00:00+00:00" },
      { equity: 10234.5, observed_at: "2026-01-03T00:00:00+00:00" },
    ],
    orders: [
      order({ client_order_id: "hv 1/2", strategy_id: "cg-live", status: "submitted", created_at: "2026-01-03T10:11:12.5+00:00" }),
      order({ client_order_id: "hv-3", strategy_id: "cg-live", status: "reconciled_cancelled", side: "sell", reduce_only: true,
        filled: 0.0015, average: 42000.123456, fee: 0.0123, cycle_equity_change: 1234.5, unrealized_pnl_after: -3.25, created_at: "2026-01-02T09:00:00+00:00" }),
    ],
  };
  await page.route("**/v1/local/trading-ledger", (route) => route.fulfill({ json: ledger }));
  const posts = [];
  page.on("request", (request) => { if (request.method() === "POST") posts.push({ url: request.url(), body: request.postData() }); });
  try {
    await page.goto(program.started.url);
    await page.locator("#orderTable tr").nth(1).waitFor();
    assert.equal(await page.locator("#ledgerEquity").textContent(), "$10,235");
    assert.equal(await page.locator("#ledgerNet").textContent(), "$234.50");
    assert.equal(await page.locator("#ledgerUnrealized").textContent(), "$-12.50");
    assert.equal(await page.locator("#ledgerOrders").textContent(), "2");
    assert.equal((await page.locator("#ledgerChart polyline").getAttribute("points")).trim().split(/\s+/).length, 3);

    const open = page.locator("#orderTable tr").nth(0);
    const closed = page.locator("#orderTable tr").nth(1);
    assert.match(await open.innerText(), /^2026-01-03 10:11:12\s+cg-live\s+binance · 调仓\s+BTC\/USDT:USDT\s+买入\s+0\.00200000\s+均价 -- · 费用 0\.000000\s+该调仓周期权益变化 -- · 未实现 --\s+submitted/);
    assert.match(await closed.innerText(), /binance · reduce-only[\s\S]*卖出\s+0\.00150000\s+均价 42000\.123456 · 费用 0\.012300\s+该调仓周期权益变化 \$1,235 · 未实现 \$-3\.25\s+reconciled_cancelled/);
    assert.deepEqual(await open.getByRole("button").allTextContents(), ["查交易所", "人工：已找到", "人工：确认不存在"]);
    assert.deepEqual(await closed.getByRole("button").allTextContents(), ["查交易所"]);
    assert.match(await closed.locator(".badge").getAttribute("class"), /green/);
    assert.match(await open.locator(".badge").getAttribute("class"), /yellow/);
    await page.evaluate(() => window.scrollTo(0, 0));
    await screenshot(page, "dashboard-ledger");

    // Declined confirmations send nothing.
    await open.getByRole("button", { name: "人工：已找到" }).click();
    await page.getByRole("button", { name: "停止所有实盘新单" }).click();
    await page.waitForTimeout(200);
    assert.deepEqual(dialogs, [
      "只有已在交易所订单页亲自核对后才能继续。\n\n你确认：交易所确实存在这笔订单？",
      "确认立即暂停所有本地实盘母策略？\n\n这会停止新下单，但不会平掉已有仓位。",
    ]);
    assert.deepEqual(posts, []);

    // Accepted: the reconcile goes to the encoded ids with its phrase (the
    // service knows no such composite), and the kill switch reaches the service.
    acceptDialogs = true;
    const refused = page.waitForResponse((response) => response.url().endsWith("/reconcile"));
    await open.getByRole("button", { name: "人工：确认不存在" }).click();
    const answer = await refused;
    await page.locator("#toast.show.error").waitFor();
    assert.equal(await page.locator("#toast").textContent(), (await answer.json()).detail);
    assert.equal(posts[0].url, `${program.started.url}/v1/local/composites/cg-live/orders/hv%201%2F2/reconcile`);
    assert.deepEqual(JSON.parse(posts[0].body), { resolution: "order_not_found", confirmation: "A_FZRYKQLIBJ_GOCM_GUI_LRXNNUTK" });
    const probed = page.waitForResponse((response) => response.url().endsWith("/probe"));
    await closed.getByRole("button", { name: "查交易所" }).click();
    assert.ok([404, 422].includes((await probed).status()));
    assert.equal(posts[1].url, `${program.started.url}/v1/local/composites/cg-live/orders/hv-3/probe`);
    await page.getByRole("button", { name: "停止所有实盘新单" }).click();
    await toastWith(page, "已暂停 0 个实盘母策略");
    assert.deepEqual(JSON.parse(posts[2].body), { confirmation: "FCADA_QAT_GXFI_QOTXLPQBFQ" });
    assertClean([/status of (404|422)/]);
  } finally {
    await context.close();
    await program.stop();
  }
});
