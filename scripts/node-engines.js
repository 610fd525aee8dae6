// Whether a Node.js version satisfies every `engines.node` range of the given
// npm lock files: `node scripts/node-engines.js v20.19.0 bridge/package-lock.json ...`
// (no version: the Node.js running this script). Prints each package that
// refuses it and exits 1, so setup can stop with a clear message. Ranges use
// npm's comparators >=, >, <=, <, =, ^, ~, partial versions, x and *, joined
// by spaces (all hold) and || (one holds); any other form refuses.
'use strict';
const fs = require('fs');

function parse(text) {
  text = text.replace(/^[v=]/, '').replace(/[-+].*$/, '');
  const parts = [];
  for (const part of text.split('.')) {
    if (/^[xX*]$/.test(part)) break;
    if (!/^\d{1,9}$/.test(part)) return null;
    parts.push(Number(part));
  }
  if (parts.length > 3) return null;
  return { v: [parts[0] || 0, parts[1] || 0, parts[2] || 0], n: parts.length };
}

function cmp(a, b) {
  for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

function holds(version, op, operand) {
  const p = parse(operand);
  if (!p) return false;
  const { v: base, n } = p;
  if (n === 0) return ['', '=', '>=', '<=', '^', '~'].includes(op);
  const upper = n === 1 ? [base[0] + 1, 0, 0] : n === 2 ? [base[0], base[1] + 1, 0] : [base[0], base[1], base[2] + 1];
  const c = cmp(version, base);
  switch (op) {
    case '>=': return c >= 0;
    case '>': return n === 3 ? c > 0 : cmp(version, upper) >= 0;
    case '<': return c < 0;
    case '<=': return n === 3 ? c <= 0 : cmp(version, upper) < 0;
    case '': case '=': return c >= 0 && cmp(version, upper) < 0;
    case '~': return c >= 0 && cmp(version, n === 1 ? upper : [base[0], base[1] + 1, 0]) < 0;
    case '^': {
      const caret = base[0] > 0 || n === 1 ? [base[0] + 1, 0, 0]
        : base[1] > 0 || n === 2 ? [0, base[1] + 1, 0] : [0, 0, base[2] + 1];
      return c >= 0 && cmp(version, caret) < 0;
    }
    default: return false;
  }
}

function satisfies(version, range) {
  const p = parse(version);
  if (!p || p.n !== 3 || /[-+]/.test(version)) return false;
  return range.split('||').some((alternative) => {
    const words = alternative.trim().split(/\s+/).filter(Boolean);
    for (let i = 0; i < words.length; i++) {
      const m = /^([<>=^~]*)(.*)$/.exec(words[i]);
      let [, op, operand] = m;
      if (!operand) {
        if (!op || ++i === words.length) return false;
        operand = words[i];
      }
      if (op.length > 2 || (op.length === 2 && op[1] !== '=')) return false;
      if (!holds(p.v, op, operand)) return false;
    }
    return true;
  });
}

let [version, ...locks] = process.argv.slice(2);
if (version && !/^v?\d/.test(version)) { locks.unshift(version); version = undefined; }
version = version || process.version;
let refused = 0;
for (const lock of locks) {
  const packages = JSON.parse(fs.readFileSync(lock, 'utf8')).packages || {};
  for (const [name, entry] of Object.entries(packages)) {
    const range = entry && entry.engines && entry.engines.node;
    if (typeof range === 'string' && !satisfies(version, range)) {
      console.error(`${lock}: ${name || '(root)'} needs Node.js ${range}, not ${version}`);
      refused++;
    }
  }
}
process.exit(refused ? 1 : 0);
