// Benchmark (not a test) of the element tools through the whole MCP endpoint, on a project of
// 1,000 pages and 10,000 elements: elements.search (100 matches, without and with their
// descendants), elements.update of one property, elements.create of a small tree,
// elements.delete of the trees' top elements and layouts.apply on empty pages, next to ping as
// the plain round trip. Started by scripts/bench-mcp with BENCH_ELEMENTS=1; needs
// tests/e2e/node_modules.
import http from 'node:http';
import { spawnSync } from 'node:child_process';
import { startMariaDb, makeBuilderPath, startService } from '../tests/e2e/harness.mjs';
import { mcpPost } from './mcp_post.mjs';

const seconds = Number(process.env.SECONDS_EACH || 5);
const SITE = 'bench-elements.test';
const HASH = 'bench0000elements';

const mysql = await startMariaDb();
await mysql.addLogin(HASH, SITE, SITE);
const { builderPath, dbPath } = makeBuilderPath([SITE]);
// 999 pages besides the seed's home page, each with its three empty root blocks; 100 hits with
// one child each; the rest filler, 10,000 rows in all with the seed.
const pages = 999;
const fill = `
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < ${pages})
INSERT INTO pages (id, parentId, isFront, type, sortOrder, data)
  SELECT printf('lp%04d', i), NULL, 0, 0, i + 1, json_object('name', 'Page ' || i, 'title', 'Page ' || i) FROM n;
INSERT INTO elements (id, pageId, parentId, class, rootBlockType, sortOrder, data)
  SELECT id || '-' || b.t, id, NULL, 'LayoutElement', b.t, b.o, '{"content":{}}'
  FROM pages, (SELECT 'header' AS t, 0 AS o UNION ALL SELECT 'body', 1 UNION ALL SELECT 'footer', 2) b
  WHERE pages.id LIKE 'lp%';
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 100)
INSERT INTO elements (id, pageId, parentId, class, sortOrder, data)
  SELECT printf('hit%05d', i), 'home', 'home-body', 'BenchHit', 100 + i, '{"content":{"text":"hit"},"width":"100%"}' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 100)
INSERT INTO elements (id, pageId, parentId, class, sortOrder, data)
  SELECT printf('kid%05d', i), 'home', printf('hit%05d', i), 'TextArea', 1, '{"content":{"text":"kid"}}' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < ${10000 - 200 - 8 - 3 * pages})
INSERT INTO elements (id, pageId, parentId, class, sortOrder, data)
  SELECT printf('fill%05d', i), 'home', 'home-body', 'TextArea', 1000 + i, '{"content":{"text":"filler text"},"x":0,"y":0}' FROM n;`;
const r = spawnSync('sqlite3', ['-bail', dbPath(SITE)], { input: fill, encoding: 'utf8' });
if (r.status !== 0) throw new Error(r.stderr);
const svc = await startService({ McpPort: true }, { builderPath, mysql });
await svc.waitForLine(/^MCP listening on /);
const url = new URL(svc.mcpUrl);

function request(agent, body, sessionId) {
  return mcpPost(url, agent, body, { sessionId });
}

const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
const init = await request(agent, JSON.stringify({ jsonrpc: '2.0', id: 0, method: 'initialize',
  params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } } }));
const sessionId = init.headers['mcp-session-id'];
await request(agent, JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }), sessionId);

let id = 1;
let serial = 0;
async function measure(label, makeBody) {
  const latencies = [];
  const end = performance.now() + seconds * 1000;
  while (performance.now() < end) {
    const made = makeBody();
    if (!made) break;  // nothing left to call it on
    const body = JSON.stringify({ jsonrpc: '2.0', id: id++, ...made });
    const t0 = performance.now();
    const res = await request(agent, body, sessionId);
    latencies.push(performance.now() - t0);
    if (res.status !== 200 || res.body.includes('"isError":true')) throw new Error(`${label}: ${res.status} ${res.body.slice(0, 300)}`);
  }
  latencies.sort((a, b) => a - b);
  const at = (p) => latencies[Math.min(latencies.length - 1, Math.floor((p / 100) * latencies.length))].toFixed(3);
  console.log(`${label.padEnd(28)} ${(latencies.length / seconds).toFixed(0).padStart(6)} calls/s  p50 ${at(50)} ms  p99 ${at(99)} ms`);
}

const tool = (name, args) => ({ method: 'tools/call', params: { name, arguments: { loginHashOrSharedLink: HASH, ...args } } });
await measure('ping', () => ({ method: 'ping' }));
await measure('search 100', () => tool('elements.search', { class: 'BenchHit' }));
await measure('search 100 + descendants', () => tool('elements.search', { class: 'BenchHit', fetchWithChildElements: true }));
await measure('update one property', () => tool('elements.update', { id: 'hit00001', properties: { text: `t${serial++}` } }));
const created = [];
await measure('create a tree of 3', () => {
  const n = String(serial++).padStart(8, '0');
  const top = `b${n}00000000000000000000001`.slice(0, 32);
  created.push(top);
  return tool('elements.create', { pageId: 'home', element: { class: 'LayoutElement', parentId: 'home-body', id: top,
    content: { children: [1, 2].map((k) => ({ class: 'TextArea', parentId: top, id: `c${n}${k}`.padEnd(32, '0'),
      content: { text: 'x' } })) } } });
});
await measure('delete', () => created.length && tool('elements.delete', { id: created.pop() }));
let page = 0;
await measure('layouts.apply', () => page < pages && tool('layouts.apply', {
  pageId: `lp${String(++page).padStart(4, '0')}`, layout: 'lead',
  slots: { 'hero.heading': 'Fresh bread', 'hero.text': 'Baked at dawn', 'hero.button': 'Order', 'offer.text': 'Rye' } }));
agent.destroy();
await svc.stop();
await mysql.close();
