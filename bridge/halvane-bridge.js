#!/usr/bin/env node
// The bridge between halvane-local and the exchange client library: one
// long-lived process per account and market. It reads one JSON request per
// line on stdin ({id, op, args}) and writes one reply per line on stdout
// ({id, result} or {id, error: {category, class, message}}).
//
// The first request must be "open": it carries the exchange id, the market,
// the sandbox switch, the proxy route, the private API base URL and the
// credentials. Credentials arrive only that way (never argv, environment or a
// file) and are scrubbed from every text this process writes.
//
// Error categories: "library" (a failure the library raised; `class` is its
// class chain, most specific first), "request" (the request itself was not
// acceptable to the bridge) and "internal" (anything else).
'use strict';

const path = require('node:path');
const readline = require('node:readline');
const { pathToFileURL } = require('node:url');

const CREDENTIAL_FIELDS = ['apiKey', 'secret', 'password', 'uid', 'walletAddress', 'privateKey'];

// Host of each private API the base URL override replaces. Other hosts of the
// same client keep their own addresses.
const PRIVATE_API_HOSTS = { binance: 'fapi.binance.com', okx: 'www.okx.com', hyperliquid: 'api.hyperliquid.xyz' };

// Markets each connector reads; loading only these keeps start-up short and a
// futures account's reads on the futures API.
const MARKET_TYPES = {
  binance: { spot: ['spot'], linear_perpetual: ['linear'] },
  okx: { spot: ['spot'], linear_perpetual: ['swap'] },
};

// The library still carries these sandbox addresses but refuses every signed
// request to them, so a sandbox account could never work there.
const SANDBOX_UNSERVED = { binance: ['linear_perpetual'] };

const MARKET_FIELDS = ['id', 'symbol', 'base', 'quote', 'settle', 'spot', 'swap', 'future', 'linear', 'inverse',
  'active', 'contractSize'];
const POSITION_FIELDS = ['symbol', 'contracts', 'side', 'contractSize', 'markPrice', 'lastPrice', 'notional',
  'entryPrice', 'liquidationPrice', 'unrealizedPnl', 'realizedPnl', 'leverage', 'marginMode', 'hedged'];
const ORDER_FIELDS = ['id', 'status', 'symbol', 'side', 'amount', 'filled', 'remaining', 'price', 'average', 'cost',
  'fee', 'fees', 'type', 'timestamp', 'datetime', 'clientOrderId', 'client_order_id'];
const HAS_FIELDS = ['fetchOHLCV', 'createOrder', 'fetchPositions', 'fetchOrder', 'setPositionMode', 'setMarginMode',
  'setLeverage', 'sandbox'];

let secrets = [];
let client = null;
let ccxt = null;
let precision = null;

function scrub(text) {
  let out = String(text);
  for (const secret of secrets) out = out.split(secret).join('***');
  return out;
}

// Nothing but replies may reach stdout; the library's own logging goes to stderr, scrubbed.
for (const name of ['log', 'info', 'warn', 'error', 'debug']) {
  console[name] = (...parts) => process.stderr.write(scrub(parts.map(String).join(' ')) + '\n');
}

class RequestError extends Error {}

function pick(record, fields) {
  const out = {};
  if (record === null || typeof record !== 'object') return out;
  for (const field of fields) if (record[field] !== undefined) out[field] = record[field];
  return out;
}

// Only the copy pinned beside this file (a library found further up the tree
// would be a version nobody tested), and only the one exchange's module: the
// whole library takes twice as long to load.
async function loadExchangeClass(id) {
  const source = path.join(__dirname, 'node_modules', 'ccxt', 'js', 'src');
  ccxt = await import(pathToFileURL(path.join(source, 'base', 'errors.js')).href);
  precision = await import(pathToFileURL(path.join(source, 'base', 'functions', 'number.js')).href);
  const module = await import(pathToFileURL(path.join(source, id + '.js')).href);
  return module.default;
}

function libraryClassChain(error) {
  const chain = [];
  let proto = Object.getPrototypeOf(error);
  while (proto && proto !== Error.prototype && proto !== Object.prototype) {
    if (proto.constructor && proto.constructor.name) chain.push(proto.constructor.name);
    proto = Object.getPrototypeOf(proto);
  }
  return chain;
}

function errorReply(id, error) {
  let category = 'internal';
  if (error instanceof RequestError) category = 'request';
  else if (ccxt && error instanceof ccxt.BaseError) category = 'library';
  const chain = category === 'library' ? libraryClassChain(error) : [error && error.name ? error.name : 'Error'];
  return { id, error: { category, class: chain, message: scrub(error && error.message ? error.message : error) } };
}

function noProxyMatches(host, noProxy) {
  if (!noProxy) return false;
  return noProxy.split(',').map((s) => s.trim().toLowerCase()).filter(Boolean).some((entry) => {
    if (entry === '*') return true;
    const bare = entry.replace(/^\*?\./, '');
    return host === bare || host.endsWith('.' + bare);
  });
}

// "custom": the user's proxy; "system": the environment's proxy variables, which
// only reach this process in that mode; "direct": none.
function applyProxy(exchange, proxy, apiHost) {
  if (proxy.mode === 'custom') {
    exchange.httpsProxy = proxy.url;
    return;
  }
  if (proxy.mode !== 'system') return;
  const env = process.env;
  const url = env.HTTPS_PROXY || env.https_proxy || env.HTTP_PROXY || env.http_proxy;
  if (url && !noProxyMatches(apiHost, env.NO_PROXY || env.no_proxy)) exchange.httpsProxy = url;
}

function mapStrings(value, fn) {
  if (typeof value === 'string') return fn(value);
  if (value && typeof value === 'object') {
    const out = Array.isArray(value) ? [] : {};
    for (const key of Object.keys(value)) out[key] = mapStrings(value[key], fn);
    return out;
  }
  return value;
}

// Every address of the client's API table on the private API's host moves to
// the base URL; paths stay as the library writes them.
function rebaseApi(exchange, host, base) {
  const prefix = 'https://' + host;
  exchange.urls.api = mapStrings(exchange.urls.api, (url) => {
    const full = exchange.implodeHostname(url);
    return full === prefix || full.startsWith(prefix + '/') ? base + full.slice(prefix.length) : url;
  });
}

async function open(args) {
  const id = String(args.exchange || '');
  if (!Object.prototype.hasOwnProperty.call(PRIVATE_API_HOSTS, id)) throw new RequestError('unsupported exchange');
  const Exchange = await loadExchangeClass(id);
  const perpetual = args.market === 'linear_perpetual';
  const credentials = args.credentials || {};
  const config = {
    enableRateLimit: true,
    options: { builderFee: false, defaultType: perpetual ? (id === 'binance' ? 'future' : 'swap') : 'spot' },
  };
  if (perpetual) config.options.defaultSubType = 'linear';
  const types = MARKET_TYPES[id] && MARKET_TYPES[id][args.market];
  if (types) config.options.fetchMarkets = { types };
  if (Number.isFinite(args.timeout_ms) && args.timeout_ms > 0) config.timeout = args.timeout_ms;
  secrets = [];
  for (const field of CREDENTIAL_FIELDS) {
    const value = credentials[field];
    if (typeof value === 'string' && value !== '') {
      config[field] = value;
      secrets.push(value);
    }
  }
  const exchange = new Exchange(config);
  // The adapter reads no currency data; loading it would add a signed request
  // to every start, on hosts other than the private API's.
  exchange.has = Object.assign({}, exchange.has, { fetchCurrencies: false });
  if (id === 'hyperliquid') withoutUnrequestedAccountActions(exchange);
  if (args.sandbox) {
    if ((SANDBOX_UNSERVED[id] || []).includes(args.market)) {
      throw new ccxt.NotSupported(id + ' sandbox is not served for this market');
    }
    exchange.setSandboxMode(true);
  }
  const apiHost = PRIVATE_API_HOSTS[id];
  if (typeof args.api_base === 'string' && args.api_base !== '') rebaseApi(exchange, apiHost, args.api_base);
  applyProxy(exchange, args.proxy || { mode: 'system' }, apiHost);
  client = exchange;
  return { has: pick(exchange.has, HAS_FIELDS) };
}

// On first use the library would sign two account actions the user never asked
// for: approving a third party's builder fee and setting a referrer. An order
// needs neither, and without the approval no builder is attached to orders.
function withoutUnrequestedAccountActions(exchange) {
  exchange.options.refSet = true;
  exchange.options.approvedBuilderFee = false;
  exchange.handleBuilderFeeApproval = async () => true;
}

// Hyperliquid reads the account by its main wallet's address, which anyone can
// name: only the signing key proves access. It must belong to the main wallet
// or to one of the agent wallets the main wallet approved (public information).
// The other exchanges prove their keys with every signed read.
async function signerApproved() {
  if (client.id !== 'hyperliquid') return true;
  let signer;
  try {
    signer = client.ethGetAddressFromPrivateKey(String(client.privateKey)).toLowerCase();
  } catch (e) {
    return false;  // not a key at all
  }
  const wallet = String(client.walletAddress || '').toLowerCase();
  if (signer === wallet) return true;
  const agents = await client.publicPostInfo({ type: 'extraAgents', user: client.walletAddress });
  const now = Date.now();
  return Array.isArray(agents) && agents.some((agent) => agent && typeof agent.address === 'string' &&
    agent.address.toLowerCase() === signer && !(Number(agent.validUntil) < now));
}

function marketRecord(market) {
  const out = pick(market, MARKET_FIELDS);
  const limits = market && market.limits ? market.limits : {};
  out.limits = {
    amount: { min: limits.amount ? limits.amount.min : undefined },
    cost: { min: limits.cost ? limits.cost.min : undefined },
  };
  return out;
}

function text(value, name) {
  if (typeof value !== 'string' || value === '') throw new RequestError(name + ' must be text');
  return value;
}

function positive(value, name) {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) {
    throw new RequestError(name + ' must be a finite number above zero');
  }
  return value;
}

function params(value) {
  return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
}

const OPS = {
  has: async () => pick(client.has, HAS_FIELDS),
  load_markets: async () => {
    await client.loadMarkets();
    return Object.values(client.markets || {}).map(marketRecord);
  },
  market: async (a) => marketRecord(client.market(text(a.symbol, 'symbol'))),
  // Down to the market's step, never up: an amount bounded by a cap or a
  // balance must stay within it (some connectors of the library round to the
  // nearest step).
  amount_to_precision: async (a) => {
    const market = client.market(text(a.symbol, 'symbol'));
    return client.decimalToPrecision(positive(a.amount, 'amount'), precision.TRUNCATE, market.precision.amount,
      client.precisionMode, client.paddingMode);
  },
  fetch_ticker: async (a) => pick(await client.fetchTicker(text(a.symbol, 'symbol')), ['last']),
  fetch_balance: async () => {
    const balance = await client.fetchBalance();
    return { free: balance.free || {}, total: balance.total || {}, used: balance.used || {} };
  },
  fetch_positions: async (a) => {
    const symbols = Array.isArray(a.symbols) ? a.symbols.map((s) => text(s, 'symbol')) : undefined;
    return (await client.fetchPositions(symbols)).map((p) => pick(p, POSITION_FIELDS));
  },
  set_position_mode: async (a) => { await client.setPositionMode(Boolean(a.hedged), text(a.symbol, 'symbol')); return true; },
  set_margin_mode: async (a) => {
    await client.setMarginMode(text(a.margin_mode, 'margin_mode'), text(a.symbol, 'symbol'), params(a.params));
    return true;
  },
  set_leverage: async (a) => {
    await client.setLeverage(positive(a.leverage, 'leverage'), text(a.symbol, 'symbol'), params(a.params));
    return true;
  },
  create_order: async (a) => {
    const price = a.price === null || a.price === undefined ? undefined : positive(a.price, 'price');
    const order = await client.createOrder(text(a.symbol, 'symbol'), text(a.type, 'type'), text(a.side, 'side'),
      positive(a.amount, 'amount'), price, params(a.params));
    return pick(order, ORDER_FIELDS);
  },
  fetch_order: async (a) => pick(await client.fetchOrder(text(a.lookup_id, 'lookup_id'), text(a.symbol, 'symbol'),
    params(a.params)), ORDER_FIELDS),
  fetch_ohlcv: async (a) => client.fetchOHLCV(text(a.symbol, 'symbol'), text(a.timeframe, 'timeframe'), undefined,
    positive(a.limit, 'limit')),
  check_required_credentials: async () => { client.checkRequiredCredentials(); return true; },
  signer_approved: async () => signerApproved(),
};

async function handle(request) {
  if (request.op === 'open') {
    if (client !== null) throw new RequestError('already open');
    return open(request.args || {});
  }
  if (client === null) throw new RequestError('not open');
  const op = Object.prototype.hasOwnProperty.call(OPS, request.op) ? OPS[request.op] : null;
  if (op === null) throw new RequestError('unknown operation');
  return op(request.args || {});
}

function write(reply) {
  process.stdout.write(JSON.stringify(reply) + '\n');
}

// Requests are answered one at a time, in order: the caller waits for each reply.
async function main() {
  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity, terminal: false });
  for await (const line of lines) {
    if (line.trim() === '') continue;
    let request;
    try {
      request = JSON.parse(line);
    } catch (e) {
      write(errorReply(null, new RequestError('request is not JSON')));
      continue;
    }
    const id = request && (typeof request.id === 'number' || typeof request.id === 'string') ? request.id : null;
    try {
      write({ id, result: await handle(request || {}) });
    } catch (error) {
      write(errorReply(id, error));
    }
  }
}

process.on('uncaughtException', (error) => {
  process.stderr.write('bridge: uncaught ' + scrub(error && error.stack ? error.stack : error) + '\n');
  process.exit(70);
});
process.on('unhandledRejection', (error) => {
  process.stderr.write('bridge: unhandled ' + scrub(error && error.stack ? error.stack : error) + '\n');
});

main().then(() => process.exit(0));
