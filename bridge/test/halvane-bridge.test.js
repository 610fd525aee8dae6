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
