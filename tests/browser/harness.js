// Real-browser page tests: the built program on a temporary state directory and
// a free port, Debian's chromium driven by playwright-core. A page fails its
// test on any console error, uncaught page error or CSP violation.
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const readline = require("node:readline");
const { chromium } = require("playwright-core");

const SOURCE_DIR = process.env.HALVANE_SOURCE_DIR || path.resolve(__dirname, "../..");
const BINARY = process.env.HALVANE_BINARY || path.join(SOURCE_DIR, "build", "halvane-local");
const SCREENSHOTS = process.env.HALVANE_SCREENSHOT_DIR || path.join(SOURCE_DIR, "build", "screenshots");
const CHROMIUM = process.env.HALVANE_CHROMIUM || "/usr/bin/chromium";
const CHROMIUM_FLAGS = [
  "--headless",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-quic",
];
const STARTUP_MS = 15000;

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Starts `halvane-local args...`; resolves with the first JSON line it prints
// and a stop() that ends it with SIGTERM and resolves with its exit code.
function startProgram(args, binary = BINARY) {
  const child = spawn(binary, args, { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env } });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const first = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no start-up line within ${STARTUP_MS} ms: ${stderr}`)), STARTUP_MS);
    readline.createInterface({ input: child.stdout }).once("line", (line) => {
      clearTimeout(timer);
      resolve(JSON.parse(line));
    });
    exited.then(({ code }) => reject(new Error(`exited with ${code} before starting: ${stderr}`)));
  });
  return first.then((started) => ({
    started,
    stderr: () => stderr,
    stop: () => {
      child.kill("SIGTERM");
      return exited;
    },
  }));
}

async function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
}

// A page whose console errors, page errors and CSP violations are collected;
// call assertClean() to fail on any of them but the `expected` patterns (the
// browser reports a refused request it was meant to make as a console error).
async function watchedPage(browser, viewport = { width: 1280, height: 900 }) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const problems = [];
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console error: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      console.error(`CSP violation: ${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  return {
    page,
    context,
    problems,
    assertClean(expected = []) {
      const unexpected = problems.filter((problem) => !expected.some((pattern) => pattern.test(problem)));
      if (unexpected.length) throw new Error(`the page reported problems:\n${unexpected.join("\n")}`);
    },
  };
}

// One browser for a test file and the temporary directories its tests make:
// launched before the file's first test, closed and removed after its last.
function browserSession() {
  const { before, after } = require("node:test");
  const session = { browser: null, cleanup: [] };
  before(async () => {
    session.browser = await launchBrowser();
  });
  after(async () => {
    if (session.browser) await session.browser.close();
    for (const dir of session.cleanup) fs.rmSync(dir, { recursive: true, force: true });
  });
  return session;
}

// axe-core run inside the page (through the debugging protocol, so the page's
// content-security policy stays as it is); the critical and serious findings,
// each as "rule-id (n nodes): first target", empty when there are none.
const AXE_SOURCE = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
async function accessibilityProblems(page) {
  await page.evaluate(AXE_SOURCE);
  const violations = await page.evaluate(async () => (await window.axe.run(document)).violations
    .filter((v) => v.impact === "critical" || v.impact === "serious")
    .map((v) => `${v.id} (${v.nodes.length} nodes): ${v.nodes[0].target.join(" ")}`));
  return violations;
}

async function screenshot(page, name) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOTS, `${name}.png`), fullPage: true });
}

module.exports = {
  SOURCE_DIR, startProgram, launchBrowser, browserSession, watchedPage, screenshot, tempDir, accessibilityProblems,
};
