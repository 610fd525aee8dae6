// The options workbench: reads the status, previews plans, opens or rolls paper
// positions and saves parameter overrides through the local API. Every text
// from the service is set as text content, never parsed as markup.
"use strict";

const STATUS_REFRESH_MS = 30000;
const API = "/v1/local/options";

const $ = (id) => document.getElementById(id);

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

// A record validator's text ("1 validation error for X\nfield\n  message")
// as [{field, message}] with the message in Chinese; null for any other text.
const RULE_TEXTS = [
  [/greater than or equal to (\S+)/, (m) => `必须不小于 ${m[1]}`],
  [/greater than (\S+)/, (m) => `必须大于 ${m[1]}`],
  [/less than or equal to (\S+)/, (m) => `必须不大于 ${m[1]}`],
  [/less than (\S+)/, (m) => `必须小于 ${m[1]}`],
  [/valid (integer|number|decimal)/, () => "必须是数字"],
  [/valid boolean/, () => "必须是开或关"],
  [/one of|permitted|literal/i, () => "不是可选的值"],
];
function validationIssues(text) {
  const lines = String(text).split("\n");
  if (!/^\d+ validation errors? for /.test(lines[0] || "")) return null;
  const issues = [];
  for (let i = 1; i + 1 < lines.length; i += 2) {
    const rule = lines[i + 1].trim();
    const known = RULE_TEXTS.find(([pattern]) => pattern.test(rule));
    issues.push({ field: lines[i].trim().split(".").pop(), message: known ? known[1](known[0].exec(rule)) : "取值无效" });
  }
  return issues;
}
function friendly(text) {
  const issues = validationIssues(text);
  return issues ? "参数不符合要求：" + issues.map((i) => `${i.field} ${i.message}`).join("；") : text;
}

async function request(path, options = {}) {
  let response;
  try {
    response = await fetch(path, {
    method: options.method || "GET",
    headers: { "Content-Type": "application/json" },
    body: options.body === undefined ? undefined : JSON.stringify(options.body),
    credentials: "same-origin",
    });
  } catch (error) {
    throw new Error("Runtime 未运行或无法连接");
  }
  const text = await response.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch (error) {
    data = null;
  }
  if (!response.ok) {
    const detail = data && data.detail !== undefined ? data.detail : data;
    const error = new Error(typeof detail === "string" ? friendly(detail) : JSON.stringify(detail));
    error.issues = typeof detail === "string" ? validationIssues(detail) : null;
    throw error;
  }
  return data;
}

function money(value) {
  const number = Number(value || 0);
  return (Number.isFinite(number) ? number : 0).toLocaleString("en-US", { maximumFractionDigits: 2 });
}

function time(value) {
  if (!value) return "—";
  return String(value).replace("T", " ").replace("+00:00", "Z").slice(0, 19);
}

function say(text) {
  $("message").textContent = text;
}

// Runs `work` with the button disabled; any failure goes to the message line.
async function busy(button, work) {
  button.disabled = true;
  try {
    await work();
  } catch (error) {
    say(error.message);
  } finally {
    button.disabled = false;
  }
}

const ACTION_NAMES = { sell_to_open: "卖出开仓", buy_to_close: "买入平仓" };
// The latest plan as readable lines: status, one line per action, the
// warnings and the diagnostics; its JSON behind a toggle.
function planView(plan) {
  const box = el("div", "plan-view");
  if (!plan) {
    box.append(el("p", "muted", "还没有计划。先预览，再决定是否 Paper 开仓。"));
    return box;
  }
  box.append(el("p", null, `状态：${String(plan.status || "--").toUpperCase()}`));
  const actions = Array.isArray(plan.actions) ? plan.actions : [];
  const list = el("ul", "plan-lines");
  for (const a of actions)
    list.append(el("li", null, `${ACTION_NAMES[a.action] || a.action} ${a.symbol} × ${a.quantity} @ ${a.limit_price}${a.reason ? " · " + a.reason : ""}`));
  if (!actions.length) list.append(el("li", "muted", "本次没有下单动作"));
  box.append(list);
  for (const warning of Array.isArray(plan.warnings) ? plan.warnings : []) box.append(el("p", "warn", `⚠ ${warning}`));
  const diagnostics = plan.diagnostics && typeof plan.diagnostics === "object" ? Object.entries(plan.diagnostics) : [];
  if (diagnostics.length) {
    const dl = el("dl", "diagnostics");
    for (const [key, value] of diagnostics)
      dl.append(el("dt", null, key), el("dd", null, typeof value === "object" ? JSON.stringify(value) : String(value)));
    box.append(dl);
  }
  const raw = el("details", "raw");
  const pre = el("pre", null, JSON.stringify({ status: plan.status, actions: plan.actions, diagnostics: plan.diagnostics, warnings: plan.warnings }, null, 2));
  pre.tabIndex = 0;
  raw.append(el("summary", null, "查看原始 JSON"), pre);
  box.append(raw);
  return box;
}

// The paper legs of one strategy: every open position is a sold option, valued
// at the mark of the latest review or preview since the service started.
function legsTable(state, marks) {
  const positions = state && Array.isArray(state.positions) ? state.positions : [];
  if (!positions.length) return el("p", "muted", "没有持仓腿。");
  const wrap = el("div", "legs");
  wrap.tabIndex = 0;
  wrap.setAttribute("role", "region");
  wrap.setAttribute("aria-label", "Paper 持仓腿");
  const table = el("table");
  const head = el("tr");
  for (const title of ["合约", "方向", "数量", "行权价", "到期", "权利金", "标记价", "PnL"]) head.append(el("th", null, title));
  const thead = el("thead");
  thead.append(head);
  const body = el("tbody");
  for (const p of positions) {
    const row = el("tr");
    const premium = Number(p.entry_price) * Number(p.contract_unit || 1) * Number(p.quantity);
    const mark = marks && marks[p.symbol] !== undefined ? Number(marks[p.symbol]) : null;
    const pnl = mark === null ? null : (Number(p.entry_price) - mark) * Number(p.contract_unit || 1) * Number(p.quantity);
    for (const text of [p.symbol, "卖出 " + (p.right === "call" ? "Call" : "Put"), p.quantity, money(p.strike), time(p.expiry),
      money(premium), mark === null ? "未记录" : money(mark), pnl === null ? "未记录" : money(pnl)])
      row.append(el("td", null, text));
    body.append(row);
  }
  table.append(thead, body);
  wrap.append(table);
  return wrap;
}

// A refused parameter save: each field's message beside its field.
function showFieldIssues(form, issues) {
  for (const old of form.querySelectorAll(".field-error")) old.remove();
  for (const issue of issues || []) {
    const input = form.querySelector(`[data-parameter="${CSS.escape(issue.field)}"]`);
    if (input) input.closest(".field").append(el("span", "field-error", issue.message));
  }
}

function metric(label, value) {
  const box = el("div", "metric");
  box.append(el("span", null, label), el("strong", null, value));
  return box;
}

function looksNumeric(value) {
  return /^-?\d+(\.\d+)?$/.test(String(value));
}

function parameterField(entry, locked) {
  let field;
  let input;
  if (entry.value_type === "boolean") {
    field = el("label", "field check");
    input = el("input");
    input.type = "checkbox";
    input.checked = entry.value === true;
    field.append(input, el("span", null, entry.label));
  } else {
    field = el("label", "field");
    field.append(el("span", null, entry.label));
    if (Array.isArray(entry.enum)) {
      input = el("select");
      for (const choice of entry.enum) {
        const option = el("option", null, choice);
        option.value = choice;
        option.selected = choice === entry.value;
        input.append(option);
      }
    } else {
      input = el("input");
      const numeric = entry.value_type === "number" || entry.value_type === "integer" || looksNumeric(entry.value);
      input.type = numeric ? "number" : "text";
      if (numeric) input.step = "any";
      input.value = entry.value === null || entry.value === undefined ? "" : String(entry.value);
    }
    field.append(input);
  }
  input.dataset.parameter = entry.id;
  if (locked) {
    input.disabled = true;
    field.classList.add("locked");
  }
  return field;
}

function collectParameters(form) {
  const parameters = {};
  for (const input of form.querySelectorAll("[data-parameter]")) {
    if (input.disabled) continue;
    parameters[input.dataset.parameter] = input.type === "checkbox" ? input.checked : input.value;
  }
  return parameters;
}

function statusPill(plan) {
  const status = plan && plan.status ? String(plan.status) : "not_started";
  let className = "pill";
  if (status === "open" || status === "roll") className += " active";
  if (status === "blocked") className += " blocked";
  return el("span", className, status.toUpperCase());
}

function strategyCard(entry) {
  const config = entry.config || {};
  const state = entry.state;
  const id = String(config.strategy_id);
  const path = `${API}/strategies/${encodeURIComponent(id)}`;
  const card = el("article", "card");
  card.dataset.strategy = id;

  const head = el("div", "card-head");
  const title = el("div", "card-title");
  title.append(el("strong", null, config.name), el("code", null, id));
  head.append(el("div", "tile", String(config.underlying || "").slice(0, 3)), title, statusPill(entry.latest_plan));

  const tags = el("div", "tags");
  const kind = config.kind === "near_expiry_short_vol" ? config.structure : config.kind;
  tags.append(
    el("span", "tag", kind),
    el("span", "tag", `${config.min_dte}–${config.max_dte} DTE`),
    el("span", "tag", entry.due ? "待复核" : "未到复核时间"),
  );

  const metrics = el("div", "metrics");
  metrics.append(
    metric("Paper 资金", money(state ? state.cash_quote : config.capital_quote)),
    metric("持仓腿", state ? (state.positions || []).length : 0),
    metric("已实现 PnL", state ? money(state.realized_pnl) : "0"),
    metric("上次开仓", state && state.last_opened_at ? time(state.last_opened_at) : "未开仓"),
    metric("下次复核", state ? time(state.next_review_at) : "现在"),
  );

  const planBox = el("details", "plan");
  const planText = el("div", "plan-body");
  planText.append(planView(entry.latest_plan));
  planBox.append(el("summary", null, "最近计划与风险诊断"), planText);

  const paramBox = el("details", "parameters");
  const form = el("div", "params");
  for (const parameter of entry.editable_parameters || [])
    form.append(parameterField(parameter, Boolean(state) && parameter.mutable_after_open === false));
  const save = el("button", "primary", "保存参数");
  save.type = "button";
  save.addEventListener("click", () =>
    busy(save, async () => {
      showFieldIssues(form, []);
      try {
        await request(`${path}/parameters`, { method: "PATCH", body: { parameters: collectParameters(form) } });
      } catch (error) {
        showFieldIssues(form, error.issues);
        throw error;
      }
      say(`${id} 参数已保存。`);
      await loadStatus();
    }),
  );
  paramBox.append(el("summary", null, "参数设置"), form, save);

  const preview = el("button", null, "预览计划");
  preview.type = "button";
  preview.addEventListener("click", () =>
    busy(preview, async () => {
      const result = await request(`${path}/plan`, { method: "POST" });
      planText.replaceChildren(planView(result.plan));
      planBox.open = true;
      say(`${id} 预览完成：${result.plan.status}。`);
    }),
  );
  const open = el("button", "primary", "Paper 开仓 / 滚动");
  open.type = "button";
  open.addEventListener("click", () => {
    if (!window.confirm(`确认为 ${id} 执行一次 Paper 开仓/滚动？不会发送真实订单。`)) return;
    busy(open, async () => {
      const result = await request(`${path}/open`, { method: "POST", body: { confirmation: "OPEN_PAPER_POSITION" } });
      say(`${id} Paper 动作完成：${result.plan.status}。`);
      await loadStatus();
    });
  });
  const actions = el("div", "card-actions");
  actions.append(preview, open);

  const legs = el("div", "legs-box");
  legs.append(el("h3", null, "Paper 持仓腿"), legsTable(state, entry.marks));
  card.append(head, tags, metrics, actions, legs, planBox, paramBox);
  return card;
}

function showStatus(status) {
  const entries = status.strategies || [];
  const states = entries.map((entry) => entry.state).filter(Boolean);
  $("strategyCount").textContent = String(entries.length);
  $("positionCount").textContent = String(states.reduce((sum, state) => sum + (state.positions || []).length, 0));
  $("dueCount").textContent = String(entries.filter((entry) => entry.due).length);
  $("realizedPnl").textContent = money(states.reduce((sum, state) => sum + Number(state.realized_pnl || 0), 0));
  $("modeBadge").textContent = String(status.operation_mode || "manual").toUpperCase();
  $("sourceBadge").textContent = status.market_data_mode === "synthetic_snapshot" ? "SYNTHETIC" : "PUBLIC EAPI";
  const grid = $("strategyGrid");
  grid.replaceChildren(...(entries.length ? entries.map(strategyCard) : [el("p", "muted", "没有可用策略。")]));
}

async function loadStatus() {
  try {
    showStatus(await request(`${API}/status`));
  } catch (error) {
    say(error.message);
  }
}

function start() {
  const refresh = $("refreshButton");
  refresh.addEventListener("click", () => busy(refresh, loadStatus));
  const review = $("reviewButton");
  review.addEventListener("click", () =>
    busy(review, async () => {
      const result = await request(`${API}/review-due`, { method: "POST" });
      say(`复核完成：${(result.results || []).length} 个到期策略。`);
      await loadStatus();
    }),
  );
  loadStatus();
  window.setInterval(loadStatus, STATUS_REFRESH_MS);
}

start();
