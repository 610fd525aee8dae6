// The workbench's settings dialog in a real browser, against `run --ui` in a
// private D-Bus session whose Secret Service is a throw-away gnome-keyring: the
// network route, the account form and its refusal path, and the agent view.
// Exchange traffic goes only to a loopback proxy the test runs, which refuses
// every tunnel, so nothing leaves the machine.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const readline = require("node:readline");
const { SOURCE_DIR, launchBrowser, watchedPage, screenshot, tempDir } = require("./harness");

const BINARY = process.env.HALVANE_BINARY || path.join(SOURCE_DIR, "build", "halvane-local");
const CONFIG = path.join(SOURCE_DIR, "examples", "paper-v4.json");
const SECRET = "s3cr3t-Value-7f1e9c";
const API_KEY = "key-Value-44ab01";

let browser;
const cleanup = [];

before(async () => {
  for (const tool of ["dbus-run-session", "gnome-keyring-daemon"]) {
    execFileSync("sh", ["-c", `command -v ${tool}`], { stdio: "ignore" });  // installed by scripts/setup --test
  }
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  for (const dir of cleanup) fs.rmSync(dir, { recursive: true, force: true });
});

// `run --ui` inside its own D-Bus session with an unlocked gnome-keyring in a
// fresh home; resolves with the start-up line and a stop() for the whole group.
function startWithKeyring(extraEnv = {}) {
  const home = tempDir("halvane-keyring-home-");
  const runtimeDir = tempDir("halvane-keyring-run-");
  const state = tempDir("halvane-settings-state-");
  cleanup.push(home, runtimeDir, state);
  const script = 'printf "\\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec "$0" "$@"';
  const child = spawn("dbus-run-session", ["--", "sh", "-c", script, BINARY,
    "run", "--config", CONFIG, "--state-dir", state, "--ui", "--port", "0", "--offline"], {
    detached: true,
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, HOME: home, XDG_RUNTIME_DIR: runtimeDir, XDG_DATA_HOME: path.join(home, "data"), ...extraEnv },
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
    stderr: () => stderr,
    stop: () => {
      try { process.kill(-child.pid, "SIGTERM"); } catch (_) { /* already gone */ }
      return exited;
    },
  }));
}

// An HTTP proxy on loopback that records every tunnel asked of it and refuses it.
function refusingProxy() {
  const tunnels = [];
  const server = http.createServer((req, res) => { tunnels.push(`${req.method} ${req.url}`); res.writeHead(502).end(); });
  server.on("connect", (req, socket) => {
    tunnels.push(`CONNECT ${req.url}`);
    socket.end("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({
    url: `http://127.0.0.1:${server.address().port}`, tunnels, close: () => new Promise((done) => server.close(done)),
  })));
}

const toastWith = (page, text) => page.locator("#toast.show").filter({ hasText: text }).waitFor();
const readSettings = (page) => page.evaluate(() => fetch("/v1/local/settings").then((r) => r.json()));

test("settings: network route, account refusal through the real Secret Service, agent view", async () => {
  const proxy = await refusingProxy();
  const program = await startWithKeyring();
  const { page, context, assertClean, problems } = await watchedPage(browser, { width: 1280, height: 1000 });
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
    await page.getByRole("button", { name: "本地设置" }).click();
    await page.locator("#settingsDialog.open").waitFor();
    await page.locator("#settingsRuntimeLine").filter({ hasText: "✓ 本机安全访问" }).waitFor();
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
    await screenshot(page, "settings");

    // The agent view: commands to copy, no form.
    await page.getByRole("button", { name: "AI / Agent 设置" }).click();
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
    await screenshot(page, "settings-agent");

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
