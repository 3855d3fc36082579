// One busy website: many builder clients and a few MCP agents edit one large project at once.
// Afterwards every edit that was relayed or answered as done must be in the project database, the
// view that a watching builder replays from its packets must equal the database, and no call or
// action may have failed on "database is locked". Used by scripts/load (--one-site) and, scaled
// down, by the end-to-end tests.
import crypto from 'node:crypto';
import fs from 'node:fs';
import { spawnSync } from 'node:child_process';
import { performance } from 'node:perf_hooks';
import { startMariaDb, makeBuilderPath, startService } from '../e2e/harness.mjs';
import { connectBuilder, makePacket, sleep, waitListening } from '../e2e/builder_client.mjs';
import { connectMcp, callTool } from '../e2e/mcp_client.mjs';
import { percentile } from './checks.mjs';

export const SITE = 'busy-site.test';
const PAGE = 'home';
const BODY = 'home-body';

function sqlite(file, input, args = []) {
  const r = spawnSync('sqlite3', ['-bail', '-cmd', '.timeout 60000', ...args, file], { input, encoding: 'utf8', maxBuffer: 1 << 28 });
  if (r.status !== 0) throw new Error(`sqlite3 failed: ${r.stderr}`);
  return r.stdout;
}

// A seeded random generator, so that a run can be repeated.
function rng(seed) {
  let s = seed >>> 0 || 1;
  return () => {
    s ^= s << 13;
    s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5;
    s >>>= 0;
    return s / 4294967296;
  };
}

// Fills the project with `count` text elements under the body, about 300 bytes of data each.
function growProject(file, count) {
  sqlite(file, `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${count})
    INSERT INTO elements (id, pageId, parentId, referenceTo, isBackground, class, rootBlockType, sortOrder, data)
    SELECT printf('bulk-%06d', i), 'home', 'home-body', NULL, 0, 'TextElement', NULL, i + 10,
      '{"content":{"text":{"en":"' || hex(randomblob(100)) || '"}},"height":"auto","name":"Bulk","width":"100%","x":0,"y":0}'
    FROM n;`);
}

// What one writer believes the database holds of its own elements: id -> { parent, text }.
class Model {
  constructor() {
    this.elements = new Map();
  }
}

// A builder client that adds, moves, updates and removes elements of its own, 100-400 ms apart,
// without waiting for anything, as a person in the builder would.
function makeBuilder(index, hash, url, opts, random, record) {
  const model = new Model();
  const c = { index, hash, model, sent: 0, conn: null, counter: 0 };
  const own = () => [...model.elements.keys()];
  const containers = () => own().filter((id) => model.elements.get(id).layout);
  c.connect = async () => {
    c.conn = connectBuilder(url);
    await c.conn.opened;
    c.conn.send(makePacket(SITE, { lh: hash, actionType: 'join',
      data: JSON.stringify({ id: '0', name: `Builder ${index}`, color: '#FFFFFF', isAdmin: false }) }));
    await c.conn.until((p) => p.actionType === 'users');
    // Relays to this client are not looked at: the watcher checks them.
    c.conn.ws.removeAllListeners('message');
  };
  const send = (actionType, data) => {
    const packet = makePacket(SITE, { lh: hash, pageId: PAGE, actionType, data: JSON.stringify(data) });
    const relayed = JSON.stringify({ ...packet, lh: '' });
    record(relayed);
    c.conn.ws.send(JSON.stringify(packet));
    c.sent++;
  };
  c.step = () => {
    const ids = own();
    const roll = random();
    if (ids.length < 3 || roll < 0.3) {
      const id = `b${index}-${++c.counter}`;
      const boxes = containers();
      const layout = random() < 0.4;
      const parent = boxes.length && random() < 0.5 ? boxes[Math.floor(random() * boxes.length)] : BODY;
      const text = `t${c.counter}`;
      send('add', layout
        ? { id, class: 'LayoutElement', parentId: parent, content: { childrenLayout: 'vertical', children: [] } }
        : { id, class: 'TextElement', parentId: parent, content: { text } });
      model.elements.set(id, { parent, text: layout ? null : text, layout });
      return;
    }
    const id = ids[Math.floor(random() * ids.length)];
    const e = model.elements.get(id);
    if (roll < 0.5) {
      // Moves go into the body or a container that is not inside the element itself.
      const inside = (candidate) => {
        for (let p = candidate; p && p !== BODY; p = model.elements.get(p)?.parent) if (p === id) return true;
        return false;
      };
      const targets = containers().filter((t) => !inside(t));
      const parent = targets.length && random() < 0.5 ? targets[Math.floor(random() * targets.length)] : BODY;
      send('move', { id, parentId: parent, refId: '', after: false });
      e.parent = parent;
    } else if (roll < 0.85 && !e.layout) {
      const text = `u${++c.counter}`;
      send('update-property', { id, properties: { text } });
      e.text = text;
    } else {
      // Only leaves are removed, so no child is left under a removed parent.
      if ([...model.elements.values()].some((o) => o.parent === id)) return;
      send('remove', { id, fromAllPages: false });
      model.elements.delete(id);
    }
  };
  return c;
}

// An agent: elements.create, elements.update and elements.delete on elements of its own, and a
// page it creates and deletes now and then.
function makeAgent(index, hash, url, random, calls) {
  const model = new Model();
  const a = { index, model, client: null, counter: 0, failures: [], deleted: new Set() };
  const call = async (name, args) => {
    const t = performance.now();
    let r;
    try {
      r = await callTool(a.client, name, { loginHashOrSharedLink: hash, collaboratorName: `Agent ${index}`, ...args });
    } catch (e) {
      r = { isError: true, text: String(e?.message ?? e) };
    }
    calls.push({ name, ms: performance.now() - t, isError: r.isError, text: r.text });
    if (r.isError) a.failures.push(`${name}: ${r.text}`);
    return r;
  };
  const newId = () => `a${crypto.randomBytes(15).toString('hex')}0`.slice(0, 32);
  a.connect = async () => {
    a.client = await connectMcp(url, { name: `load-agent-${index}` });
  };
  a.step = async () => {
    const ids = [...model.elements.keys()];
    const roll = random();
    if (ids.length < 2 || roll < 0.35) {
      const id = newId();
      const text = `m${++a.counter}`;
      const r = await call('elements.create', { pageId: PAGE,
        element: { class: 'TextElement', parentId: BODY, id, properties: { text } } });
      if (!r.isError) model.elements.set(id, { parent: BODY, text });
    } else if (roll < 0.75) {
      const id = ids[Math.floor(random() * ids.length)];
      const text = `n${++a.counter}`;
      const r = await call('elements.update', { id, properties: { text } });
      if (!r.isError) model.elements.get(id).text = text;
    } else if (roll < 0.9) {
      const id = ids[Math.floor(random() * ids.length)];
      const r = await call('elements.delete', { id, pageId: PAGE });
      if (!r.isError) {
        model.elements.delete(id);
        a.deleted.add(id);
      }
    } else {
      const r = await call('pages.create', { name: `Agent ${index} page ${++a.counter}` });
      const pageId = r.structured?.page?.id;
      if (pageId) await call('pages.delete', { id: pageId });
    }
  };
  return a;
}

// The watcher replays every packet it receives into a view of the elements it can see.
function makeWatcher(url, hash, sendTimes) {
  const view = new Map(); // id -> { parent, text }
  const w = { view, conn: null, received: 0, lastAt: 0, latencies: [] };
  const applyAdd = (e, fallbackParent) => {
    if (!e || typeof e !== 'object') return;
    const parent = e.parentId ?? fallbackParent;
    const text = typeof e.content?.text === 'string' ? e.content.text : null;
    view.set(e.id, { parent, text });
    for (const child of e.content?.children ?? []) applyAdd(child, e.id);
  };
  const onPacket = (text) => {
    const now = performance.now();
    let p;
    try {
      p = JSON.parse(text);
    } catch {
      return;
    }
    if (p.domain !== SITE) return;
    w.received++;
    w.lastAt = now;
    const sent = sendTimes.get(text);
    if (sent !== undefined) {
      w.latencies.push(now - sent);
      sendTimes.delete(text);
    }
    let d;
    try {
      d = JSON.parse(p.data);
    } catch {
      return;
    }
    switch (p.actionType) {
      case 'add':
        applyAdd(d, undefined);
        break;
      case 'move':
        if (view.has(d.id)) view.get(d.id).parent = d.parentId;
        break;
      case 'update-property': {
        const e = view.get(d.id);
        if (e && typeof d.properties?.text === 'string') e.text = d.properties.text;
        break;
      }
      case 'remove':
        view.delete(d.id);
        break;
      default:
    }
  };
  w.connect = async () => {
    w.conn = connectBuilder(url);
    await w.conn.opened;
    w.conn.send(makePacket(SITE, { lh: hash, actionType: 'join',
      data: JSON.stringify({ id: '0', name: 'Watcher', color: '#FFFFFF', isAdmin: false }) }));
    await w.conn.until((p) => p.actionType === 'users');
    for (const t of w.conn.received()) onPacket(t);
    w.conn.ws.removeAllListeners('message');
    w.conn.ws.on('message', (data) => onPacket(data.toString()));
  };
  return w;
}

// The rows of the elements that the clients own (builders' "b..." and agents' "a..." ids).
function readDatabase(file) {
  const out = sqlite(file, "SELECT id, parentId, json_extract(data, '$.content.text') FROM elements " +
    "WHERE id GLOB 'b[0-9]*' OR (length(id) = 32 AND id GLOB 'a*');", ['-separator', '\t']);
  const rows = new Map();
  for (const line of out.split('\n')) {
    if (!line) continue;
    const [id, parent, text] = line.split('\t');
    rows.set(id, { parent, text: text === '' ? null : text });
  }
  return rows;
}

function compare(label, expected, actual, differences, onlyIds) {
  for (const [id, e] of expected) {
    if (onlyIds && !onlyIds(id)) continue;
    const a = actual.get(id);
    if (!a) differences.push(`${label}: ${id} missing from the database`);
    else if (a.parent !== e.parent) differences.push(`${label}: ${id} under ${a.parent}, expected ${e.parent}`);
    else if (e.text !== undefined && e.text !== null && a.text !== e.text)
      differences.push(`${label}: ${id} text ${a.text}, expected ${e.text}`);
  }
}

function rssOf(pid) {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const kb = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))?.[1] ?? NaN);
    return { rssMb: kb('VmRSS') / 1024, peakMb: kb('VmHWM') / 1024 };
  } catch {
    return { rssMb: NaN, peakMb: NaN };
  }
}

// Runs the scenario; resolves with { summary, differences, failures }.
export async function runOneSite({ builders = 50, agents = 10, elements = 20000, seconds = 30, seed = 1,
  fullLog = true, drainCap = 120, log = () => {} } = {}) {
  const random = rng(seed);
  const mysql = await startMariaDb();
  let svc;
  const closers = [];
  try {
    const agentHash = crypto.randomBytes(16).toString('hex');
    const watcherHash = crypto.randomBytes(16).toString('hex');
    const hashes = Array.from({ length: builders }, () => crypto.randomBytes(16).toString('hex'));
    for (const h of [agentHash, watcherHash, ...hashes]) await mysql.addLogin(h, SITE, SITE);
    const made = makeBuilderPath([SITE]);
    const file = made.dbPath(SITE);
    log(`growing the project to ${elements} elements`);
    growProject(file, elements);
    const fileMb = fs.statSync(file).size / 1048576;
    svc = await startService({ McpPort: true, FullLog: fullLog }, { builderPath: made.builderPath, mysql });
    await svc.waitForLine(/^MCP listening on /);
    await waitListening(Number(new URL(svc.mcpUrl).port));

    const sendTimes = new Map();
    const watcher = makeWatcher(svc.wsUrl, watcherHash, sendTimes);
    await watcher.connect();
    closers.push(() => watcher.conn.ws.close());
    const record = (text) => sendTimes.set(text, performance.now());
    const bs = hashes.map((h, i) => makeBuilder(i, h, svc.wsUrl, {}, rng(seed * 1000 + i), record));
    for (const b of bs) {
      await b.connect();
      closers.push(() => b.conn.ws.close());
    }
    const calls = [];
    const as = Array.from({ length: agents }, (_, i) => makeAgent(i, agentHash, svc.mcpUrl, rng(seed * 7919 + i), calls));
    for (const a of as) {
      await a.connect();
      closers.push(() => a.client.close());
    }

    log(`${builders} builders and ${agents} agents edit for ${seconds} s`);
    const start = performance.now();
    const end = start + seconds * 1000;
    await Promise.all([
      ...bs.map(async (b) => {
        while (performance.now() < end) {
          b.step();
          await sleep(100 + random() * 300);
        }
      }),
      ...as.map(async (a) => {
        while (performance.now() < end) await a.step();
      }),
    ]);
    const stopped = performance.now();
    const builderEdits = bs.reduce((n, b) => n + b.sent, 0);

    // Drained once every builder edit has come back to the watcher, or nothing came for 10 s, or
    // the cap is reached (the drain then reads as at least the cap).
    log('waiting for the relays to drain');
    while (sendTimes.size > 0 && performance.now() - Math.max(watcher.lastAt, stopped) < 10000 &&
      performance.now() - stopped < drainCap * 1000) await sleep(50);
    const drainMs = Math.max(0, watcher.lastAt - stopped);
    const rss = rssOf(svc.proc.pid);
    const unrelayed = sendTimes.size;

    // Every writer's own view, the watcher's replay and the database must agree.
    const rows = readDatabase(file);
    const differences = [];
    for (const b of bs) compare(`builder ${b.index}`, b.model.elements, rows, differences);
    for (const a of as) compare(`agent ${a.index}`, a.model.elements, rows, differences);
    const owned = (id) => /^b\d+-\d+$/.test(id) || (id.length === 32 && id.startsWith('a'));
    compare('watcher', watcher.view, rows, differences, owned);
    for (const id of rows.keys())
      if (!watcher.view.has(id)) differences.push(`database: ${id} is stored but the watcher never saw it stay`);
    for (const b of bs)
      for (const id of rows.keys())
        if (id.startsWith(`b${b.index}-`) && !b.model.elements.has(id)) differences.push(`builder ${b.index}: ${id} should be gone`);
    for (const a of as)
      for (const id of a.deleted) if (rows.has(id)) differences.push(`agent ${a.index}: ${id} was deleted but is stored`);

    const failures = as.flatMap((a) => a.failures);
    const lockedCalls = calls.filter((c) => /database is locked/.test(c.text ?? '')).length;
    const lockedLines = [...svc.stderr, ...svc.stdout].filter((l) => /database is locked/.test(l));
    const lat = watcher.latencies.sort((x, y) => x - y);
    const callMs = calls.map((c) => c.ms).sort((x, y) => x - y);
    const summary = {
      builders, agents, elements, seconds, fileMb: Number(fileMb.toFixed(1)),
      builderEdits, agentCalls: calls.length,
      editsPerSecond: Number(((builderEdits + calls.length) / ((stopped - start) / 1000)).toFixed(1)),
      relayP50Ms: Number(percentile(lat, 50).toFixed(1)), relayP99Ms: Number(percentile(lat, 99).toFixed(1)),
      callP50Ms: Number(percentile(callMs, 50).toFixed(1)), callP99Ms: Number(percentile(callMs, 99).toFixed(1)),
      drainMs: Math.round(drainMs), unrelayed, rssMb: Number(rss.rssMb.toFixed(0)), peakRssMb: Number(rss.peakMb.toFixed(0)),
      differences: differences.length, failedCalls: failures.length, lockedCalls, lockedLogLines: lockedLines.length,
    };
    return { summary, differences, failures, lockedLines };
  } finally {
    for (const c of closers.reverse()) {
      try {
        await c();
      } catch {}
    }
    if (svc) await svc.stop();
    await mysql.close();
  }
}
