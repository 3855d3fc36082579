// Benchmark client (not a test) of scripts/bench-floor: the tool calls whose cost it compares with
// their floor, over one MCP session on one keep-alive HTTP connection, one call at a time, each
// carrying the login hash. Needs no packages.
//
//   node floor_calls.mjs record    some calls of each kind, each between "#mark begin KEY N MODE"
//                                  and "#mark end" lines appended to LOG (where the service's
//                                  SQLite shim writes), with the project database copied to
//                                  SNAPSHOTS/KEY-N.db right before the call
//   node floor_calls.mjs measure   ROUNDS timed calls of each kind, in BLOCKS turns in which the
//                                  replayer (REPLAYER, a JSON array of its command line) replays
//                                  as many recorded calls of the same kind; prints the table
//
// Environment: URL, TOKEN, HASH, DB (the project database), and LOG, SNAPSHOTS, RECORDED (calls
// recorded per kind) or ROUNDS, BLOCKS, REPLAYER; KINDS (keys, comma-separated) for some kinds
// only; QUANTILES=1 adds a table of the spread of each kind's times; CLIENT=http times through
// Node's http module. What a call needs before it (the element that elements.delete removes) and
// what undoes it (the elements that elements.create added, the sections of layouts.apply) runs
// outside its timing and outside its recording.
import fs from 'node:fs';
import http from 'node:http';
import readline from 'node:readline';
import { spawn, spawnSync } from 'node:child_process';
import { McpConnection, mcpPost } from './mcp_post.mjs';

const env = process.env;
const url = new URL(env.URL);
const HASH = env.HASH;
const DB = env.DB;

// CLIENT=http times the calls through Node's http module instead of the plain socket client.
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
const connection = env.CLIENT === 'http' ? null : new McpConnection(url);
let sessionId;
let nextId = 1;

function post(body) {
  const options = { sessionId, token: env.TOKEN };
  return connection ? connection.post(body, options) : mcpPost(url, agent, body, options);
}

async function openSession() {
  const init = await post(JSON.stringify({ jsonrpc: '2.0', id: 0, method: 'initialize',
    params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench-floor', version: '1' } } }));
  if (init.status !== 200) throw new Error(`initialize: ${init.status} ${init.body}`);
  sessionId = init.headers['mcp-session-id'];
  await post(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }));
}

// When the last answer's last byte came: a call is timed up to there, not over the client's
// own reading of the answer.
let lastEnd = 0;

// One tool call; a failed one ends the run with what the service said.
async function tool(name, args) {
  const body = JSON.stringify({ jsonrpc: '2.0', id: nextId++, method: 'tools/call',
    params: { name, arguments: { loginHashOrSharedLink: HASH, ...args } } });
  const res = await post(body);
  lastEnd = res.endedAt;
  if (res.status !== 200 || res.body.includes('"isError":true') || !res.body.includes('"result"'))
    throw new Error(`${name} failed: ${res.status} ${res.body.slice(0, 400)}`);
  return res.body;
}

function sqlite(sql) {
  const r = spawnSync('sqlite3', ['-bail', DB, sql], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
}

let serial = 0;
const hexId = (prefix, n) => `${prefix}${String(n).padStart(8, '0')}`.padEnd(32, '0');

// Each kind: its key (for markers and snapshots), its row in the table, whether it writes, the
// timed call, and what comes untimed before and after it; `s` carries ids between the three, and
// `n` counts the calls of a kind whose value alternates.
const kinds = [
  { key: 'pages.list', label: '`pages.list` (1,000 pages)', writes: false,
    call: () => tool('pages.list', {}) },
  { key: 'elements.delete', label: '`elements.delete`', writes: true,
    before: async (s) => {
      s.id = hexId('d', serial++);
      await tool('elements.create', { pageId: 'home', element: { class: 'TextArea', parentId: 'home-body', id: s.id,
        content: { text: 'to delete' } } });
    },
    call: (s) => tool('elements.delete', { id: s.id }) },
  { key: 'pages.update', label: '`pages.update`', writes: true,
    call: (s, k) => tool('pages.update', { id: 'p00001', title: k.n++ % 2 ? 'Title A' : 'Title B' }), n: 0 },
  { key: 'elements.create', label: '`elements.create` (a tree of 3)', writes: true,
    call: (s) => {
      const n = serial++;
      s.ids = [hexId('b', n), hexId('c', n).slice(0, 31) + '1', hexId('c', n).slice(0, 31) + '2'];
      return tool('elements.create', { pageId: 'home', element: { class: 'LayoutElement', parentId: 'home-body',
        id: s.ids[0], content: { children: [1, 2].map((k) => ({ class: 'TextArea', parentId: s.ids[0], id: s.ids[k],
          content: { text: 'x' } })) } } });
    },
    after: async (s) => {
      for (const id of [s.ids[1], s.ids[2], s.ids[0]]) await tool('elements.delete', { id });
    } },
  { key: 'elements.search', label: '`elements.search` (100 of 10,000)', writes: false,
    call: () => tool('elements.search', { class: 'BenchHit' }) },
  { key: 'layouts.apply', label: '`layouts.apply`', writes: true,
    call: () => tool('layouts.apply', { pageId: 'blay', layout: 'local_service', theme: 'light',
      slots: { 'hero.heading': 'Bench heading', 'hero.text': 'A page laid out by the benchmark.', 'hero.button': 'Book' } }),
    // Back to the empty page: its three roots as the home page's, nothing under them.
    after: async () => sqlite(`DELETE FROM elements WHERE pageId='blay' AND parentId IS NOT NULL;
      UPDATE elements SET data=(SELECT h.data FROM elements h WHERE h.id='home-' || substr(elements.id, 6))
        WHERE id IN ('blay-header', 'blay-body', 'blay-footer');`) },
  { key: 'elements.search+descendants', label: '`elements.search` with descendants', writes: false,
    call: () => tool('elements.search', { class: 'BenchHit', fetchWithChildElements: true }) },
  { key: 'elements.update', label: '`elements.update` (one property)', writes: true,
    call: (s, k) => tool('elements.update', { id: 'hit00001', properties: { text: k.n++ % 2 ? 'hit A' : 'hit B' } }),
    n: 0 },
  { key: 'media.search', label: '`media.search` (2,000 files)', writes: false,
    call: () => tool('media.search', {}) },
];

// KINDS=pages.list,media.search keeps only those kinds.
const wanted = env.KINDS ? new Set(env.KINDS.split(',')) : null;
if (wanted) {
  const unknown = [...wanted].filter((key) => !kinds.some((k) => k.key === key));
  if (unknown.length) throw new Error(`unknown kinds: ${unknown.join(', ')}`);
  kinds.splice(0, kinds.length, ...kinds.filter((k) => wanted.has(k.key)));
}

async function once(kind, around = {}) {
  const s = {};
  if (kind.before) await kind.before(s);
  if (around.start) around.start();
  const t0 = performance.now();
  await kind.call(s, kind);
  const ms = lastEnd - t0;
  if (around.end) around.end();
  if (kind.after) await kind.after(s);
  return ms;
}

async function record() {
  const recorded = Number(env.RECORDED);
  for (const kind of kinds) {
    await once(kind);  // the first call of a kind may do one-time work (the style repair of a file)
    for (let n = 0; n < recorded; n++) {
      await once(kind, {
        start: () => {
          fs.copyFileSync(DB, `${env.SNAPSHOTS}/${kind.key}-${n}.db`);
          fs.appendFileSync(env.LOG, `#mark begin ${kind.key} ${n} ${kind.writes ? 'write' : 'read'}\n`);
        },
        end: () => fs.appendFileSync(env.LOG, '#mark end\n'),
      });
    }
  }
}

// p10, p25, p50, p75 and p90 of a list of times.
const quantiles = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return [0.1, 0.25, 0.5, 0.75, 0.9].map((q) => s[Math.min(s.length - 1, Math.floor(q * s.length))]);
};

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const ms = (v) => (v >= 10 ? v.toFixed(1) : v >= 1 ? v.toFixed(2) : v.toFixed(3)) + ' ms';

async function measure() {
  const rounds = Number(env.ROUNDS);
  const blocks = Math.max(1, Math.min(rounds, Number(env.BLOCKS)));
  const [cmd, ...args] = JSON.parse(env.REPLAYER);
  const replayer = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => replayer.on('exit', (code) => resolve(code)));
  const lines = readline.createInterface({ input: replayer.stdout })[Symbol.asyncIterator]();
  const replay = async (key, count) => {
    replayer.stdin.write(`run ${key} ${count}\n`);
    const { value, done } = await lines.next();
    if (done || !value.startsWith('ok ')) throw new Error(`the replay of ${key} failed (exit ${await exited})`);
    return value.slice(3).split(' ').map((ns) => Number(ns) / 1e6);
  };
  const service = new Map(kinds.map((k) => [k.key, []]));
  const floor = new Map(kinds.map((k) => [k.key, []]));
  for (const kind of kinds) await once(kind);  // warm: connection, caches, the replayer's first read
  for (let b = 0; b < blocks; b++) {
    const count = Math.floor(rounds / blocks) + (b < rounds % blocks ? 1 : 0);
    for (const kind of kinds) {
      for (let i = 0; i < count; i++) service.get(kind.key).push(await once(kind));
      floor.get(kind.key).push(...(await replay(kind.key, count)));
    }
  }
  replayer.stdin.end('quit\n');
  await exited;
  console.log('| call | service p50 | floor p50 | ratio |');
  console.log('|---|---|---|---|');
  for (const kind of kinds) {
    const s = median(service.get(kind.key));
    const f = median(floor.get(kind.key));
    console.log(`| ${kind.label} | ${ms(s)} | ${ms(f)} | ${(s / f).toFixed(1)} |`);
  }
  // QUANTILES=1: the spread behind each median, which on a shared machine can have two humps.
  if (env.QUANTILES) {
    console.log('\n| call | service p10 / p25 / p50 / p75 / p90 | floor p10 / p25 / p50 / p75 / p90 |');
    console.log('|---|---|---|');
    for (const kind of kinds) {
      const spread = (xs) => quantiles(xs).map(ms).join(' / ');
      console.log(`| ${kind.label} | ${spread(service.get(kind.key))} | ${spread(floor.get(kind.key))} |`);
    }
  }
}

if (connection) await connection.open();
await openSession();
if (process.argv[2] === 'record') await record();
else if (process.argv[2] === 'measure') await measure();
else throw new Error('usage: floor_calls.mjs record|measure');
agent.destroy();
connection?.close();
