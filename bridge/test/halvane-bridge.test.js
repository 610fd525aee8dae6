// The helper's own rules, spoken to over its stdin and stdout like the
// program does: the opening request comes first, arguments are checked before
// the library sees them, and credentials never come back in a message.
'use strict';

const assert = require('node:assert/strict');
const http = require('node:http');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { test } = require('node:test');

const SCRIPT = path.join(__dirname, '..', 'halvane-bridge.js');

function startHelper() {
  const child = spawn(process.execPath, [SCRIPT], { stdio: ['pipe', 'pipe', 'pipe'], env: { PATH: process.env.PATH } });
  const replies = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  let next = 1;
  return {
    async call(op, args) {
      const id = next++;
      child.stdin.write(JSON.stringify({ id, op, args }) + '\n');
      const { value } = await replies.next();
      const reply = JSON.parse(value);
      assert.equal(reply.id, id);
      return reply;
    },
    stderr: () => stderr,
    close() { child.stdin.end(); return new Promise((resolve) => child.on('exit', resolve)); },
  };
}

// An OKX stand-in that lists no instruments.
function emptyOkx() {
  const server = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ code: '0', msg: '', data: [] }));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

test('requests before the opening one, and unknown operations, are refused', async () => {
  const helper = startHelper();
  const early = await helper.call('fetch_balance', {});
  assert.equal(early.error.category, 'request');
  const unsupported = await helper.call('open', { exchange: 'kraken' });
  assert.equal(unsupported.error.category, 'request');
  const opened = await helper.call('open', { exchange: 'okx', market: 'linear_perpetual', proxy: { mode: 'direct' } });
  assert.equal(opened.result.has.createOrder, true);
  assert.equal((await helper.call('open', { exchange: 'okx' })).error.category, 'request');
  assert.equal((await helper.call('constructor', {})).error.category, 'request');
  await helper.close();
});

test('amounts and prices that are not finite numbers above zero never reach the library', async () => {
  const helper = startHelper();
  await helper.call('open', { exchange: 'binance', market: 'linear_perpetual', proxy: { mode: 'direct' } });
  for (const amount of [null, 0, -1, '5']) {
    const reply = await helper.call('create_order', { symbol: 'BTC/USDT:USDT', type: 'market', side: 'buy', amount });
    assert.equal(reply.error.category, 'request', String(amount));
  }
  const price = await helper.call('create_order',
    { symbol: 'BTC/USDT:USDT', type: 'limit', side: 'buy', amount: 1, price: 0 });
  assert.equal(price.error.category, 'request');
  await helper.close();
});

test('credentials are scrubbed from every message the library writes', async () => {
  const server = await emptyOkx();
  const helper = startHelper();
  const secret = 'sk-7f2c9d0e';
  await helper.call('open', {
    exchange: 'okx', market: 'linear_perpetual', proxy: { mode: 'direct' },
    api_base: 'http://127.0.0.1:' + server.address().port,
    credentials: { apiKey: 'ak-41b0', secret, password: 'pw-9e3a' },
  });
  assert.deepEqual((await helper.call('load_markets', {})).result, []);
  const reply = await helper.call('market', { symbol: secret });
  assert.equal(reply.error.category, 'library');
  assert.ok(reply.error.class.includes('BadSymbol'), reply.error.class.join(','));
  assert.ok(!reply.error.message.includes(secret));
  assert.ok(reply.error.message.includes('***'));
  await helper.close();
  server.close();
  assert.ok(!helper.stderr().includes(secret));
});

// A Hyperliquid stand-in with one perpetual, recording every signed action.
function hyperliquid(actions) {
  const ctx = { markPx: '20000', midPx: '20000', oraclePx: '20000', prevDayPx: '20000', funding: '0', openInterest: '1',
    dayNtlVlm: '1', premium: '0', impactPxs: ['20000', '20001'], dayBaseVlm: '1' };
  const summary = { accountValue: '12000', totalNtlPos: '0', totalRawUsd: '12000', totalMarginUsed: '0' };
  const answers = {
    metaAndAssetCtxs: [{ universe: [{ name: 'BTC', szDecimals: 5, maxLeverage: 50 }] }, [ctx]],
    spotMetaAndAssetCtxs: [{ universe: [], tokens: [] }, []],
    perpDexs: [null],
    clearinghouseState: { marginSummary: summary, crossMarginSummary: summary, withdrawable: '10000', assetPositions: [] },
  };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      const request = JSON.parse(body || '{}');
      let out = answers[request.type] || {};
      if (req.url === '/exchange') {
        actions.push(request.action);
        out = request.action.type === 'order'
          ? { status: 'ok', response: { type: 'order', data: { statuses: [{ filled: { totalSz: '0.01', avgPx: '20000', oid: 7 } }] } } }
          : { status: 'ok', response: { type: 'default' } };
      }
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify(out));
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

test('a Hyperliquid market order is bounded by the reference price and signs nothing else on the account', async () => {
  const actions = [];
  const server = await hyperliquid(actions);
  const helper = startHelper();
  await helper.call('open', {
    exchange: 'hyperliquid', market: 'linear_perpetual', proxy: { mode: 'direct' },
    api_base: 'http://127.0.0.1:' + server.address().port,
    credentials: { walletAddress: '0x' + '1'.repeat(40), privateKey: '0x' + '2'.repeat(64) },
  });
  await helper.call('load_markets', {});
  const cloid = '0x' + 'ab'.repeat(16);
  const reply = await helper.call('create_order', { symbol: 'BTC/USDC:USDC', type: 'market', side: 'buy', amount: 0.01,
    price: 20000, params: { marginMode: 'isolated', clientOrderId: cloid } });
  assert.equal(reply.result.id, '7');
  assert.deepEqual(actions.map((a) => a.type), ['order']);
  const [order] = actions[0].orders;
  assert.equal(order.c, cloid);
  assert.equal(order.p, '21000', 'the reference price plus the library\'s slippage');
  assert.equal(actions[0].builder, undefined);
  await helper.close();
  server.close();
});
