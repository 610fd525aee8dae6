// The workbench's settings dialog in a real browser, against `run --ui` in a
// private D-Bus session whose Secret Service is a throw-away gnome-keyring: the
// network route, the account form and its refusal path, and the agent view.
// Exchange traffic goes only to a loopback proxy the test runs, which refuses
// every tunnel, so nothing leaves the machine.
"use strict";

const { test, before } = require("node:test");
const assert = require("node:assert/strict");
const { spawn, execFileSync } = require("node:child_process");
const https = require("node:https");
const net = require("node:net");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const readline = require("node:readline");
const { SOURCE_DIR, watchedPage, tempDir, browserSession } = require("./harness");

const BINARY = process.env.HALVANE_BINARY || path.join(SOURCE_DIR, "build", "halvane-local");
const CONFIG = path.join(SOURCE_DIR, "examples", "paper-v4.json");
const SCREENSHOTS = process.env.HALVANE_SCREENSHOT_DIR || path.join(SOURCE_DIR, "build", "screenshots");
const SECRET = "s3cr3t-Value-7f1e9c";
const API_KEY = "key-Value-44ab01";

const session = browserSession();

before(() => {
  for (const tool of ["dbus-run-session", "gnome-keyring-daemon"]) {
    execFileSync("sh", ["-c", `command -v ${tool}`], { stdio: "ignore" });  // installed by scripts/setup --test
  }
});

// `run --ui` inside its own D-Bus session with an unlocked gnome-keyring in a
// fresh home; resolves with the start-up line and a stop() for the whole group.
function startWithKeyring({ env = {}, args = [] } = {}) {
  const home = tempDir("halvane-keyring-home-");
  const runtimeDir = tempDir("halvane-keyring-run-");
  const state = tempDir("halvane-settings-state-");
  session.cleanup.push(home, runtimeDir, state);
  const script = 'printf "\\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec "$0" "$@"';
  const child = spawn("dbus-run-session", ["--", "sh", "-c", script, BINARY,
    "run", "--config", CONFIG, "--state-dir", state, "--ui", "--port", "0", "--offline", ...args], {
    detached: true,
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, HOME: home, XDG_RUNTIME_DIR: runtimeDir, XDG_DATA_HOME: path.join(home, "data"), ...env },
  });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const started = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no start-up line: ${stderr}`)), 20000);
    readline.createInterface({ input: child.stdout }).on("line", (line) => {
      if (!line.startsWith("{")) return;
      clearTimeout(timer);
      resolve(JSON.parse(line));
    });
    exited.then(({ code }) => reject(new Error(`exited with ${code} before starting: ${stderr}`)));
  });
  return started.then((line) => ({
    started: line,
    stateDir: state,
    stderr: () => stderr,
    stop: () => {
      try { process.kill(-child.pid, "SIGTERM"); } catch (_) { /* already gone */ }
      return exited;
    },
  }));
}

// An HTTP proxy on loopback that records every tunnel asked of it. It refuses
// them all, except, when `exchange` is given, the tunnel to the futures API
// host, which it joins to that local TLS server.
function loopbackProxy(exchange = null) {
  const tunnels = [];
  const server = http.createServer((req, res) => { tunnels.push(`${req.method} ${req.url}`); res.writeHead(502).end(); });
  server.on("connect", (req, socket, head) => {
    tunnels.push(`CONNECT ${req.url}`);
    if (!exchange || req.url !== "fapi.binance.com:443") {
      socket.end("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    const upstream = net.connect(exchange.port, "127.0.0.1", () => {
      socket.write("HTTP/1.1 200 Connection Established\r\n\r\n");
      upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    upstream.on("error", () => socket.destroy());
    socket.on("error", () => upstream.destroy());
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({
    url: `http://127.0.0.1:${server.address().port}`, tunnels, close: () => new Promise((done) => server.close(done)),
  })));
}

// A fake futures API on loopback behind a certificate of a throw-away CA (the
// service's exchange helper trusts it through NODE_EXTRA_CA_CERTS): an empty
// market list, an account with 100 USDT and no positions. It records the
// paths and API keys it is asked with.
async function fakeFuturesExchange() {
  const dir = tempDir("halvane-fake-exchange-");
  session.cleanup.push(dir);
  const file = (name) => path.join(dir, name);
  const openssl = (...args) => execFileSync("openssl", args, { stdio: "ignore" });
  openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", file("ca.key"), "-out", file("ca.pem"), "-days", "1", "-subj", "/CN=halvane test ca");
  openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", file("leaf.key"), "-out", file("leaf.csr"), "-subj", "/CN=fapi.binance.com");
  fs.writeFileSync(file("ext.cnf"), "subjectAltName=DNS:fapi.binance.com\n");
  openssl("x509", "-req", "-in", file("leaf.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"), "-CAcreateserial",
    "-out", file("leaf.pem"), "-days", "1", "-extfile", file("ext.cnf"));
  const seen = [];
  const server = https.createServer({ key: fs.readFileSync(file("leaf.key")), cert: fs.readFileSync(file("leaf.pem")) }, (req, res) => {
    const route = req.url.split("?")[0];
    seen.push({ route, key: req.headers["x-mbx-apikey"] || null });
    let body = {};
    if (route.endsWith("/exchangeInfo")) body = { timezone: "UTC", serverTime: Date.now(), rateLimits: [], exchangeFilters: [], assets: [], symbols: [] };
    else if (route.includes("positionRisk") || route.includes("leverageBracket")) body = [];
    else if (route.includes("/account") || route.includes("/balance")) {
      body = { totalWalletBalance: "100", availableBalance: "100", positions: [],
        assets: [{ asset: "USDT", walletBalance: "100", availableBalance: "100", marginBalance: "100", unrealizedProfit: "0" }] };
    } else if (route.endsWith("/time")) body = { serverTime: Date.now() };
    res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(body));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { port: server.address().port, ca: file("ca.pem"), seen, close: () => new Promise((done) => server.close(done)) };
}

// Every file under `dir`, read as text.
function allText(dir) {
  return fs.readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => fs.readFileSync(path.join(entry.parentPath || entry.path, entry.name), "latin1"))
    .join("\n");
}

// The open dialog from its top, in a window tall enough to show most of it.
async function dialogShot(page, name) {
  await page.locator("#toast.show").waitFor({ state: "detached", timeout: 5000 }).catch(() => {});
  await page.locator("#toast:not(.show)").waitFor();
  await page.setViewportSize({ width: 1280, height: 1500 });
  await page.locator("#settingsDialog .dialog-panel").evaluate((panel) => { panel.scrollTop = 0; });
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOTS, `${name}.png`) });
  await page.setViewportSize({ width: 1280, height: 1000 });
}

const toastWith = (page, text) => page.locator("#toast.show").filter({ hasText: text }).waitFor();
const readSettings = (page) => page.evaluate(() => fetch("/v1/local/settings").then((r) => r.json()));

test("settings: network route, account refusal through the real Secret Service, agent view", async () => {
  const proxy = await loopbackProxy();
  const program = await startWithKeyring();
  const { page, context, assertClean, problems } = await watchedPage(session.browser, { width: 1280, height: 1000 });
  const consoleText = [];
  page.on("console", (message) => consoleText.push(message.text()));
  const sent = [];
  page.on("request", (request) => {
    if (request.url().includes("/v1/local/settings/")) sent.push({ method: request.method(), url: request.url(), body: request.postData() });
  });
  try {
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: program.started.url });
    await page.goto(program.started.url);
    await page.locator("#botTable tr[data-bot-id]").first().waitFor();
    // Without the live switch, 实盘 is refused and the settings open instead.
    await page.getByRole("button", { name: "实盘", exact: true }).click();
    await toastWith(page, "实盘总闸未开启；请用 --enable-live 重启 Runtime");
    await page.locator("#settingsDialog.open").waitFor();
    await page.locator("#settingsRuntimeLine").filter({ hasText: "✓ 本机安全访问" }).waitFor();
    assert.doesNotMatch((await page.locator("#liveModeButton").getAttribute("class")) || "", /active-live/);
    assert.match(await page.locator("#modeNote").textContent(), /^Paper 模式已启用。/);
    const initial = await readSettings(page);
    assert.notEqual(initial.security.secret_backend, "");
    assert.equal(await page.locator("#settingsRuntimeLine").textContent(),
      `✓ 本机安全访问 · 密钥库 ${initial.security.secret_backend} · 当前仅 Paper / 实盘草稿`);
    assert.equal(await page.locator("#connectorStrip .connector").count(), 3);
    assert.match(await page.locator("#connectorStrip .connector").first().innerText(), /Binance\s*可连接/);
    assert.equal(await page.locator("#accountList").innerText(), "尚未添加账户。");
    assert.equal(await page.locator("#proxyStatus").textContent(), "当前：跟随系统网络");
    assert.equal(await page.locator("#proxyUrlField").isVisible(), false);

    // Network route: a test with custom and no address sends proxy_url null;
    // a test never saves; saving stores what the service then reports.
    await page.locator("#proxyMode").selectOption("custom");
    assert.equal(await page.locator("#proxyUrlField").isVisible(), true);
    await page.getByRole("button", { name: "测试 OKX" }).click();
    await page.locator("#proxyMessage").filter({ hasText: "测试失败：" }).waitFor();
    assert.deepEqual(JSON.parse(sent.at(-1).body), { mode: "custom", proxy_url: null, target: "okx" });
    // A refused address reads as the service's sentence, not as the validator's list.
    await page.locator("#proxyUrl").fill("not a url");
    await page.getByRole("button", { name: "测试 OKX" }).click();
    await page.locator("#proxyMessage").filter({ hasText: "测试失败：当前只支持 http:// 或 https:// 代理地址" }).waitFor();
    await page.locator("#proxyUrl").fill(`  ${proxy.url}  `);
    await page.getByRole("button", { name: "测试 Binance" }).click();
    await page.locator("#proxyMessage").filter({ hasText: "测试失败：" }).waitFor();
    assert.deepEqual(JSON.parse(sent.at(-1).body), { mode: "custom", proxy_url: proxy.url, target: "binance" });
    assert.equal((await readSettings(page)).security.exchange_proxy.mode, "system");
    await page.getByRole("button", { name: "保存网络路由" }).click();
    await toastWith(page, "交易所网络路由已保存");
    const routed = (await readSettings(page)).security.exchange_proxy;
    assert.equal(routed.mode, "custom");
    assert.equal(routed.proxy_url, proxy.url);
    assert.equal(routed.configured, true);
    assert.equal(await page.locator("#proxyStatus").textContent(), `当前：${proxy.url}`);
    assert.equal(await page.locator("#proxyMode").inputValue(), "custom");

    // The egress check goes through the stored route, which refuses it.
    await page.locator("#egressButton").click();
    await page.locator("#egressValue").filter({ hasText: "检测失败" }).waitFor({ timeout: 15000 });

    // The form's fields follow the exchange.
    const visible = async () => Object.fromEntries(await Promise.all(
      ["accountApiKey", "accountSecret", "accountPassphrase", "accountWallet", "accountPrivateKey"].map(async (id) => [id, await page.locator(`#${id}`).isVisible()])));
    await page.locator("#accountExchange").selectOption("hyperliquid");
    assert.deepEqual(await visible(), { accountApiKey: false, accountSecret: false, accountPassphrase: false, accountWallet: true, accountPrivateKey: true });
    await page.locator("#accountExchange").selectOption("okx");
    assert.deepEqual(await visible(), { accountApiKey: true, accountSecret: true, accountPassphrase: true, accountWallet: false, accountPrivateKey: false });
    await page.locator("#accountExchange").selectOption("binance");
    assert.deepEqual(await visible(), { accountApiKey: true, accountSecret: true, accountPassphrase: false, accountWallet: false, accountPrivateKey: false });
    assert.equal(await page.locator("#accountForm").getAttribute("autocomplete"), "off");
    assert.equal(await page.locator("#accountSave").isEnabled(), true);

    // Without the permissions check nothing is sent.
    await page.locator("#accountApiKey").fill(API_KEY);
    await page.locator("#accountSecret").fill(SECRET);
    const before = sent.length;
    await page.locator("#accountSave").click();
    assert.equal(await page.locator("#accountMessage").textContent(), "请先确认密钥权限。");
    assert.equal(sent.length, before);

    // With it, the read-only check runs through the refusing route and fails:
    // the service's message is shown and the typed credentials are gone.
    await page.locator("#accountPermissions").check();
    await page.locator("#accountLabel").fill("  测试账户  ");
    await page.locator("#accountSave").click();
    await page.locator("#accountMessage.bad").waitFor({ timeout: 20000 });
    const message = await page.locator("#accountMessage").textContent();
    assert.match(message, /账户未保存/);
    await toastWith(page, message);
    const request = sent.find((entry) => entry.method === "POST" && entry.url.endsWith("/v1/local/settings/accounts"));
    const body = JSON.parse(request.body);
    assert.deepEqual(body, {
      owner_id: "local", exchange: "binance", account_mode: "unified", label: "测试账户", sandbox: false,
      credentials: { api_key: API_KEY, secret: SECRET }, permissions_confirmation: "LVMQV_GKEE_XI_YJVEPQJDFB",
    });
    assert.ok(proxy.tunnels.includes("CONNECT fapi.binance.com:443"), proxy.tunnels.join(", "));
    for (const id of ["accountApiKey", "accountSecret", "accountPassphrase", "accountWallet", "accountPrivateKey"]) {
      assert.equal(await page.locator(`#${id}`).inputValue(), "", id);
    }
    const traces = await page.evaluate(() => ({
      dom: document.documentElement.outerHTML,
      values: Array.from(document.querySelectorAll("input, textarea, select"), (node) => node.value).join("\n"),
      state: JSON.stringify(state),
      toast: document.getElementById("toast").textContent,
    }));
    for (const [where, text] of Object.entries({ ...traces, console: consoleText.join("\n"), problems: problems.join("\n") })) {
      assert.ok(!text.includes(SECRET), `the secret is in the ${where}`);
      assert.ok(!text.includes(API_KEY), `the key is in the ${where}`);
    }
    assert.deepEqual((await readSettings(page)).exchanges.map((exchange) => exchange.accounts.length), [0, 0, 0]);
    assert.equal(await page.locator("#accountSave").isEnabled(), true);
    await dialogShot(page, "settings");

    // The agent view: commands to copy, no form.
    await page.getByRole("tab", { name: "AI / Agent 设置" }).click();
    assert.equal(await page.locator("#settingsHuman").isVisible(), false);
    const agent = page.locator("#settingsAgent");
    const port = new URL(program.started.url).port;
    assert.match(await agent.innerText(), new RegExp(`控制台 127\\.0\\.0\\.1:${port} · 仅本机可访问 · 密钥库 ${initial.security.secret_backend}`));
    assert.equal(await agent.locator(".agent-steps li").count(), initial.agent_steps.length);
    assert.match(await agent.innerText(), new RegExp(`当前模式：custom · ${proxy.url.replace(/\./g, "\\.")}`));
    assert.equal(await agent.locator("input").count(), 0);
    await agent.getByRole("button", { name: "复制实盘闸门启动命令" }).click();
    await toastWith(page, "命令已复制");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), initial.runtime.live_start_command);
    await dialogShot(page, "settings-agent");

    // Reopening starts on the user view again.
    await page.locator("#settingsDialog [data-close]").first().click();
    await page.getByRole("button", { name: "本地设置" }).click();
    await page.locator("#settingsRuntimeLine").filter({ hasText: "✓ 本机安全访问" }).waitFor();
    assert.equal(await page.locator("#settingsHuman").isVisible(), true);
    assertClean([/status of 422/]);
  } finally {
    await context.close();
    await program.stop();
    await proxy.close();
  }
});

test("an account that passes the read-only check is stored in the Secret Service and opens the live draft mode", async () => {
  const exchange = await fakeFuturesExchange();
  const proxy = await loopbackProxy(exchange);
  const program = await startWithKeyring({ env: { NODE_EXTRA_CA_CERTS: exchange.ca }, args: ["--enable-live"] });
  const { page, context, assertClean, problems } = await watchedPage(session.browser, { width: 1280, height: 1000 });
  const consoleText = [];
  page.on("console", (message) => consoleText.push(message.text()));
  const dialogs = [];
  page.on("dialog", (dialog) => { dialogs.push(dialog.message()); dialog.accept(); });
  try {
    await page.goto(program.started.url);
    await page.locator("#runtimeBadge").filter({ hasText: /^Runtime / }).waitFor();
    assert.equal(await page.locator("#liveModeButton").getAttribute("title"), "实盘总闸已开启");
    await page.getByRole("button", { name: "本地设置" }).click();
    await page.locator("#settingsRuntimeLine").filter({ hasText: "实盘总闸已开启" }).waitFor();
    await page.locator("#proxyMode").selectOption("custom");
    await page.locator("#proxyUrl").fill(proxy.url);
    await page.getByRole("button", { name: "保存网络路由" }).click();
    await toastWith(page, "交易所网络路由已保存");

    await page.locator("#accountApiKey").fill(API_KEY);
    await page.locator("#accountSecret").fill(SECRET);
    await page.locator("#accountLabel").fill("测试账户");
    await page.locator("#accountMode").selectOption("standard");
    await page.locator("#accountPermissions").check();
    await page.locator("#accountSave").click();
    await page.locator("#accountMessage").filter({ hasText: "账户已验证并安全保存，未创建订单。" }).waitFor({ timeout: 20000 });
    await toastWith(page, "交易账户配置完成");
    const row = page.locator("#accountList .account-row");
    await row.first().waitFor();
    assert.equal(await row.count(), 1);
    assert.match(await row.innerText(), /Binance · 测试账户\s+acct_[0-9a-f]{32} · 普通账户\s+已验证/);
    // The exchange was asked with the key; the secret only signed the requests.
    assert.ok(exchange.seen.some((entry) => entry.route === "/fapi/v3/account" || entry.route.endsWith("/balance")), JSON.stringify(exchange.seen));
    assert.ok(exchange.seen.filter((entry) => entry.key).every((entry) => entry.key === API_KEY));
    for (const id of ["accountApiKey", "accountSecret"]) assert.equal(await page.locator(`#${id}`).inputValue(), "");

    const settings = await readSettings(page);
    const stored = settings.exchanges[0].accounts;
    assert.equal(stored.length, 1);
    assert.equal(stored[0].validation_status, "valid");
    assert.equal(stored[0].discovered_capabilities.private_positions, true);
    assert.equal(settings.security.secret_backend, "system-keyring");
    const live = await page.evaluate(() => shell.liveCapableAccounts().map((a) => [a.id, a.exchange, a.exchange_name]));
    assert.deepEqual(live, [[stored[0].id, "binance", "Binance"]]);

    // Nothing of the secret in the page, its state, its console, the state directory or the service's answers.
    const traces = await page.evaluate(() => ({
      dom: document.documentElement.outerHTML, state: JSON.stringify(state),
      values: Array.from(document.querySelectorAll("input"), (node) => node.value).join("\n"),
    }));
    const files = allText(program.stateDir);
    const everywhere = { ...traces, console: consoleText.join("\n"), problems: problems.join("\n"), settings: JSON.stringify(settings), stderr: program.stderr() };
    for (const [where, text] of Object.entries(everywhere)) assert.ok(!text.includes(SECRET), `the secret is in the ${where}`);
    assert.ok(!files.includes(SECRET), "the secret is in a file of the state directory");

    await row.getByRole("button", { name: "重新验证" }).click();
    await toastWith(page, "账户验证通过；未创建订单");

    // With the switch on and a live-capable account, 实盘 turns the page into the live draft mode.
    await page.locator("#settingsDialog [data-close]").first().click();
    await page.getByRole("button", { name: "实盘", exact: true }).click();
    await toastWith(page, "已切换到实盘草稿模式");
    assert.equal(await page.locator("#liveModeButton").getAttribute("class"), "active-live");
    assert.equal(await page.locator("#modeNote").textContent(), "实盘草稿模式。信号仍来自独立公开行情；激活后按交易所真实仓位差额调整 U 本位永续。");
    await page.getByRole("button", { name: "Paper", exact: true }).click();
    await toastWith(page, "已切换到 Paper 模式");
    assert.equal(await page.locator("#paperModeButton").getAttribute("class"), "active-paper");
    assert.equal(await page.locator("#modeNote").textContent(), "Paper 模式已启用。只有你在本地设置中主动提交时才读取密钥输入；Paper 策略不会使用密钥或发送真实订单。");

    // Deleting it after the confirmation empties the list again.
    await page.getByRole("button", { name: "本地设置" }).click();
    await row.first().waitFor();
    await row.getByRole("button", { name: "删除" }).click();
    await toastWith(page, "账户已从本机密钥库删除");
    await page.locator("#accountList").filter({ hasText: "尚未添加账户。" }).waitFor();
    assert.deepEqual(dialogs, ["确认从本机密钥库删除这个账户？"]);
    assert.deepEqual(await page.evaluate(() => shell.liveCapableAccounts()), []);
    assert.deepEqual([...new Set(proxy.tunnels)], ["CONNECT fapi.binance.com:443"]);
    assertClean();
  } finally {
    await context.close();
    await program.stop();
    await proxy.close();
    await exchange.close();
  }
});
