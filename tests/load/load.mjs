// Load run of the collaboration server: many builder clients on many websites send edits at
// once; then every edit must be in the project databases, every relayed packet must have reached
// every other client of its website, and all clients of a website must have seen one order.
// Started by scripts/load, which builds the binary and sets TANDEM_BINARY; prints a summary and
// exits 0 only when every check passed.
import crypto from 'node:crypto';
import fs from 'node:fs';
import { performance } from 'node:perf_hooks';
import { startMariaDb, makeBuilderPath, startService } from '../e2e/harness.mjs';
import { connectBuilder, makePacket, sleep } from '../e2e/builder_client.mjs';
import { ACTION_TYPES, DEFAULT_MIX, KINDS, PAGE_ID, expectedElements, parseMix, planClient, tagOf } from './workload.mjs';
import { checkCommonOrder, checkSiteDb, percentile } from './checks.mjs';

const USAGE = `usage: scripts/load [options]
  --clients N       builder clients (default 1000)
  --sites N         websites; clients are dealt out round-robin (default 50, at least 2 clients each)
  --edits N         edits per client (default 100)
  --mix SPEC        weights of the edit kinds (default add:10,move:10,update:60,resize:20);
                    the first two edits of a client are always adds
  --window N        edits a client may have in flight (sent, not yet seen by another client) (default 1)
  --timeout S       global time-out in seconds (default 600)
  --ack-timeout S   how long a client waits for one edit to show up elsewhere (default 30)
  --drain S         how long to wait for late deliveries once no more arrive (default 15)
  --seed N          seed of the edit plan (default 1)`;

function parseArgs(argv) {
  const o = { clients: 1000, sites: 50, edits: 100, mix: { ...DEFAULT_MIX }, window: 1, timeout: 600,
    ackTimeout: 30, drain: 15, seed: 1 };
  const ints = { '--clients': 'clients', '--sites': 'sites', '--edits': 'edits', '--window': 'window',
    '--timeout': 'timeout', '--ack-timeout': 'ackTimeout', '--drain': 'drain', '--seed': 'seed' };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '-h' || arg === '--help') {
      console.log(USAGE);
      process.exit(0);
    }
    const [name, inline] = arg.includes('=') ? arg.split(/=(.*)/s) : [arg, undefined];
    const value = inline ?? argv[++i];
    if (value === undefined) fail(`${name} needs a value`);
    if (name === '--mix') {
      try {
        o.mix = parseMix(value);
      } catch (e) {
        fail(e.message);
      }
    } else if (ints[name]) {
      if (!/^\d+$/.test(value)) fail(`${name} wants a whole number, not '${value}'`);
      o[ints[name]] = Number(value);
    } else {
      fail(`unknown option ${name}`);
    }
  }
  if (o.sites < 1) fail('--sites must be at least 1');
  if (o.clients < 2 * o.sites) fail('--clients must be at least twice --sites (each website needs two clients)');
  if (o.edits < 1) fail('--edits must be at least 1');
  if (o.window < 1) fail('--window must be at least 1');
  if (o.timeout < 1) fail('--timeout must be at least 1');
  return o;
}

function fail(message) {
  console.error(`load: ${message}\n${USAGE}`);
  process.exit(2);
}

const log = (text) => console.error(`[${((performance.now() - t0) / 1000).toFixed(1).padStart(6)}s] ${text}`);
const t0 = performance.now();
const opts = parseArgs(process.argv.slice(2));

// ---------------------------------------------------------------------------------------------
// What the run records (module scope, so a time-out can report what was seen)

const N = opts.clients * opts.edits; // edits in all
const sites = []; // { domain, clients: [client], tags: [global tag], localOf: Map tag -> local }
const clients = []; // see makeClient
const sentTexts = new Array(N); // the packet text of every edit, by tag
const sendTime = new Float64Array(N);
const seenOnce = new Uint8Array(N); // reached at least one other client
let latencies = new Float64Array(1024);
let latencyCount = 0;
const stats = { sent: 0, delivered: 0, corrupted: 0, foreign: 0, duplicates: 0, unknown: 0, control: 0,
  stalls: 0, corruptExample: null };
let phase = 'start-up';
let svc = null;
let editStart = 0;
let editEnd = 0;
const cpu = { service: NaN, generator: NaN }; // CPU seconds of the edit phase, once it ended
let serviceGone = false; // the service exited during the run: no client waits any longer

// Ends every wait of the senders and the drain at once.
function onServiceExit(code, signal) {
  serviceGone = true;
  log(`service exited during ${phase} (${signal ?? `code ${code}`})`);
  for (const c of clients) {
    const w = c.wake;
    c.wake = null;
    w?.();
  }
}

const siteOfTag = (tag) => clients[Math.floor(tag / opts.edits)].site;
const clientOfTag = (tag) => clients[Math.floor(tag / opts.edits)];

function recordLatency(ms) {
  if (latencyCount === latencies.length) {
    const bigger = new Float64Array(latencies.length * 2);
    bigger.set(latencies);
    latencies = bigger;
  }
  latencies[latencyCount++] = ms;
}

// One client's receive path: edit packets are checked against what was sent and recorded in
// order; the others ("users", "join", "leave") are counted.
function onMessage(c, buf) {
  const text = buf.toString();
  const tag = tagOf(text);
  if (tag < 0 || tag >= N) {
    let packet = null;
    try {
      packet = JSON.parse(text);
    } catch {}
    if (packet?.actionType === 'users') c.joined();
    else if (packet?.actionType === 'join' || packet?.actionType === 'leave') stats.control++;
    else stats.unknown++;
    return;
  }
  const now = performance.now();
  if (siteOfTag(tag) !== c.site || clientOfTag(tag) === c) {
    stats.foreign++;
    return;
  }
  const local = c.site.localOf.get(tag);
  if (c.seen[local]) {
    stats.duplicates++;
    return;
  }
  c.seen[local] = 1;
  if (text !== sentTexts[tag]) {
    stats.corrupted++;
    stats.corruptExample ??= { sent: sentTexts[tag], got: text };
  }
  c.received.push(local);
  stats.delivered++;
  c.site.delivered++;
  recordLatency(now - sendTime[tag]);
  if (!seenOnce[tag]) {
    seenOnce[tag] = 1;
    clientOfTag(tag).acked(tag);
  }
}

function makeClient(index, site, lh) {
  const plan = planClient({ index, domain: site.domain, edits: opts.edits, mix: opts.mix, seed: opts.seed });
  const c = { index, site, lh, plan, conn: null, received: [], seen: null, pending: new Map(),
    wake: null, joined: null, sentCount: 0, kinds: plan.kinds };
  c.acked = (tag) => {
    if (c.pending.delete(tag) && c.wake) {
      const w = c.wake;
      c.wake = null;
      w();
    }
  };
  return c;
}

// ---------------------------------------------------------------------------------------------
// Phases

async function setUp() {
  phase = 'start-up: MariaDB';
  const mysql = await startMariaDb();
  const domains = Array.from({ length: opts.sites }, (_, k) => `load-${k}.test`);
  for (const domain of domains) sites.push({ domain, clients: [], tags: [], localOf: new Map(), delivered: 0 });
  // One login per client, as the builder would have written them.
  const logins = Array.from({ length: opts.clients }, (_, i) =>
    [crypto.randomBytes(16).toString('hex'), domains[i % opts.sites]]);
  for (let i = 0; i < logins.length; i += 500) {
    const chunk = logins.slice(i, i + 500);
    await mysql.query(`INSERT INTO \`auth\` (\`login_hash\`, \`domain\`, \`base_domain\`) VALUES ${chunk.map(() => '(?, ?, ?)').join(', ')}`,
      chunk.flatMap(([lh, d]) => [lh, d, d]));
  }
  const rows = await mysql.query('SELECT `login_hash`, `domain` FROM `auth`');
  const bySite = new Map(domains.map((d) => [d, []]));
  for (const r of rows) bySite.get(r.domain)?.push(r.login_hash);

  phase = 'start-up: project databases';
  const builder = makeBuilderPath(domains);
  for (let i = 0; i < opts.clients; i++) {
    const site = sites[i % opts.sites];
    const lh = bySite.get(site.domain).shift();
    if (!lh) throw new Error(`no login left in auth for ${site.domain}`);
    const c = makeClient(i, site, lh);
    clients.push(c);
    site.clients.push(c);
  }
  for (const c of clients) {
    c.plan.texts.forEach((text, pos) => {
      const tag = c.index * opts.edits + pos;
      sentTexts[tag] = text;
      c.site.localOf.set(tag, c.site.tags.length);
      c.site.tags.push(tag);
    });
  }
  for (const c of clients) c.seen = new Uint8Array(c.site.tags.length);

  phase = 'start-up: service';
  svc = await startService({ FullLog: true }, { builderPath: builder.builderPath, mysql });
  svc.proc.once('exit', (code, signal) => {
    if (phase !== 'stopping the service') onServiceExit(code, signal);
  });
  return { mysql, builder };
}

async function connectAll() {
  phase = 'connect and join';
  const t = performance.now();
  const batch = 100;
  for (let i = 0; i < clients.length; i += batch) {
    await Promise.all(clients.slice(i, i + batch).map(async (c) => {
      const conn = connectBuilder(svc.wsUrl);
      await conn.opened;
      // Our own reader: the queue of connectBuilder would keep every message.
      conn.ws.removeAllListeners('message');
      const joined = new Promise((resolve) => { c.joined = resolve; });
      conn.ws.on('message', (buf) => onMessage(c, buf));
      c.conn = conn;
      conn.send(makePacket(c.site.domain, { lh: c.lh, actionType: 'join', data: JSON.stringify({ name: `Load ${c.index}` }) }));
      let timer;
      try {
        await Promise.race([
          joined,
          conn.closed.then(({ code, reason }) => {
            throw new Error(`client ${c.index} was closed before "users" (${code} ${reason})`);
          }),
          new Promise((_, reject) => {
            timer = setTimeout(() => reject(new Error(`client ${c.index} got no "users" within 30 s`)), 30000);
          }),
        ]);
      } finally {
        clearTimeout(timer);
      }
    }));
  }
  log(`${clients.length} clients joined ${sites.length} websites in ${((performance.now() - t) / 1000).toFixed(1)} s`);
}

async function sendAll() {
  const ackMs = opts.ackTimeout * 1000;
  const sweeper = setInterval(() => {
    const now = performance.now();
    for (const c of clients) {
      for (const [tag, at] of c.pending) {
        if (now - at > ackMs) {
          stats.stalls++;
          c.acked(tag);
        }
      }
    }
  }, 1000);
  const progress = setInterval(() => log(`sent ${stats.sent}/${N}, delivered ${stats.delivered}`), 5000);
  try {
    await Promise.all(clients.map(async (c) => {
      for (let pos = 0; pos < opts.edits && !serviceGone; pos++) {
        while (c.pending.size >= opts.window && !serviceGone) await new Promise((resolve) => { c.wake = resolve; });
        if (serviceGone) break;
        const tag = c.index * opts.edits + pos;
        sendTime[tag] = performance.now();
        c.pending.set(tag, sendTime[tag]);
        c.conn.ws.send(sentTexts[tag]);
        c.sentCount++;
        stats.sent++;
      }
      while (c.pending.size > 0 && !serviceGone) await new Promise((resolve) => { c.wake = resolve; });
    }));
  } finally {
    clearInterval(sweeper);
    clearInterval(progress);
  }
}

// Every edit sent goes to every other client of its website.
const expectedDeliveries = () => clients.reduce((s, c) => s + c.sentCount * (c.site.clients.length - 1), 0);

// Waits until every client has every edit of the others, or nothing arrived for --drain seconds.
async function drain() {
  const want = expectedDeliveries();
  let last = stats.delivered;
  let quietSince = performance.now();
  while (stats.delivered < want && !serviceGone) {
    await sleep(50);
    if (stats.delivered !== last) {
      last = stats.delivered;
      quietSince = performance.now();
    } else if (performance.now() - quietSince > opts.drain * 1000) {
      log(`no delivery for ${opts.drain} s; ${want - stats.delivered} still missing`);
      break;
    }
  }
}

async function closeAll() {
  await Promise.all(clients.map(async (c) => {
    if (!c.conn) return;
    c.conn.ws.close();
    await Promise.race([c.conn.closed, sleep(10000)]);
  }));
}

// CPU seconds (user + system) of the service so far; /proc counts in clock ticks of 1/100 s.
function serviceCpu() {
  try {
    const fields = fs.readFileSync(`/proc/${svc.proc.pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(fields[11]) + Number(fields[12])) / 100;
  } catch {
    return NaN;
  }
}

function serviceMemory() {
  try {
    const status = fs.readFileSync(`/proc/${svc.proc.pid}/status`, 'utf8');
    const kb = (key) => Number(status.match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'))?.[1] ?? NaN);
    return { rss: kb('VmRSS'), peak: kb('VmHWM'), threads: Number(status.match(/^Threads:\s+(\d+)/m)?.[1]) };
  } catch {
    return { rss: NaN, peak: NaN, threads: NaN };
  }
}

async function checkDatabases(builder) {
  const totals = { elements: 0, found: 0, missing: 0, wrong: 0, badIntegrity: 0, examples: [] };
  const queue = [...sites];
  await Promise.all(Array.from({ length: 8 }, async () => {
    for (let site; (site = queue.shift());) {
      const expected = new Map();
      for (const c of site.clients) for (const [id, el] of expectedElements(c.plan, c.sentCount)) expected.set(id, el);
      const r = await checkSiteDb(builder.dbPath(site.domain), expected, PAGE_ID);
      totals.elements += expected.size;
      totals.found += r.found;
      totals.missing += r.missing;
      totals.wrong += r.wrong;
      if (r.integrity !== 'ok') {
        totals.badIntegrity++;
        r.examples.unshift(`integrity: ${r.integrity}`);
      }
      for (const e of r.examples) if (totals.examples.length < 10) totals.examples.push(`${site.domain} ${e}`);
    }
  }));
  return totals;
}

function checkDeliveries() {
  const perSite = sites.map((site) => {
    const expected = site.clients.reduce((s, c) => s + c.sentCount * (site.clients.length - 1), 0);
    return { domain: site.domain, expected, received: site.delivered, missing: expected - site.delivered };
  });
  return perSite;
}

function checkOrders() {
  const failures = [];
  for (const site of sites) {
    const sent = site.clients.map((c) => c.plan.texts.map((_, pos) => site.localOf.get(c.index * opts.edits + pos)));
    const why = checkCommonOrder(site.tags.length, site.clients.map((c) => c.received), sent);
    if (why) failures.push(`${site.domain}: ${why.replace(/#(\d+)/g, (_, k) => `#${site.clients[k].index}`)}`);
  }
  return failures;
}

// ---------------------------------------------------------------------------------------------
// Report

const fmt = (n, digits = 0) => (Number.isFinite(n) ? n.toLocaleString('en-US', { maximumFractionDigits: digits, minimumFractionDigits: digits }) : '-');

function printTable(rows) {
  const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => String(r[i]).length)));
  for (const r of rows) console.log(r.map((cell, i) => String(cell).padEnd(widths[i])).join('  ').trimEnd());
}

function printFigures(mem) {
  const editSeconds = ((editEnd || performance.now()) - editStart) / 1000;
  const sorted = latencies.subarray(0, latencyCount).sort();
  const kindCounts = Object.fromEntries(KINDS.map((k) => [k, 0]));
  for (const c of clients) for (const k of c.kinds.slice(0, c.sentCount)) kindCounts[k]++;
  console.log('');
  console.log('Figures');
  printTable([
    ['clients', fmt(opts.clients)],
    ['websites', fmt(opts.sites)],
    ['edits', `${fmt(stats.sent)} sent of ${fmt(N)} (${KINDS.map((k) => `${ACTION_TYPES[k]} ${fmt(kindCounts[k])}`).join(', ')})`],
    ['window per client', fmt(opts.window)],
    ['edit phase', `${fmt(editSeconds, 1)} s`],
    ['edits/s', fmt(stats.sent / editSeconds)],
    ['relayed deliveries', fmt(stats.delivered)],
    ['deliveries/s', fmt(stats.delivered / editSeconds)],
    ['latency p50 / p99', `${fmt(percentile(sorted, 50), 1)} ms / ${fmt(percentile(sorted, 99), 1)} ms (send to receipt, includes the database write)`],
    ['CPU during edits', typeof cpu.generator === 'number' ? `service ${fmt(cpu.service, 1)} s, load generator ${fmt(cpu.generator, 1)} s` : '-'],
    ['service RSS at end', mem ? `${fmt(mem.rss / 1024, 1)} MiB (peak ${fmt(mem.peak / 1024, 1)} MiB, ${mem.threads} threads)` : '-'],
    ['total run time', `${fmt((performance.now() - t0) / 1000, 1)} s`],
  ]);
}

// ---------------------------------------------------------------------------------------------
// Main

async function main() {
  const w = opts.mix;
  const total = KINDS.reduce((s, k) => s + w[k], 0);
  log(`${opts.clients} clients on ${opts.sites} websites, ${opts.edits} edits each; mix ` +
    KINDS.map((k) => `${ACTION_TYPES[k]} ${Math.round((w[k] / total) * 100)}%`).join(', ') +
    ' (every add and move compacts the project database with VACUUM, which is slow on big ' +
    'databases, so they are kept to a small share; property updates and resizes do not compact)');
  const { builder } = await setUp();
  log(`service pid ${svc.proc.pid} on ${svc.wsUrl}`);
  await connectAll();

  phase = 'edits';
  editStart = performance.now();
  cpu.service = serviceCpu();
  cpu.generator = process.cpuUsage();
  await sendAll();
  phase = 'waiting for the last deliveries';
  await drain();
  editEnd = performance.now();
  log(`edits done in ${((editEnd - editStart) / 1000).toFixed(1)} s`);
  const mem = serviceMemory();
  cpu.service = serviceCpu() - cpu.service;
  const used = process.cpuUsage(cpu.generator);
  cpu.generator = (used.user + used.system) / 1e6;
  const aliveAtEnd = !serviceGone && svc.proc.exitCode === null && svc.proc.signalCode === null;

  phase = 'closing clients';
  await closeAll();
  phase = 'stopping the service';
  const exitCode = await svc.stop();

  phase = 'reading the project databases';
  const db = await checkDatabases(builder);
  const deliveries = checkDeliveries();
  const orderFailures = checkOrders();

  const expected = deliveries.reduce((s, d) => s + d.expected, 0);
  const received = deliveries.reduce((s, d) => s + d.received, 0);
  const actionErrors = svc.stderr.filter((l) => l.startsWith('Handle action '));
  const checks = [
    ['check', 'expected', 'got', 'result'],
    ['edits stored: elements with their last values', fmt(db.elements), `${fmt(db.found - db.wrong)} (missing ${db.missing}, wrong ${db.wrong}, damaged files ${db.badIntegrity})`,
      db.missing === 0 && db.wrong === 0 && db.badIntegrity === 0 && db.elements > 0],
    ['relayed packets reached every other client', fmt(expected), `${fmt(received)} (missing ${fmt(expected - received)})`, expected === received],
    ['relayed packets as sent, "lh" empty', fmt(received), `${fmt(received - stats.corrupted)}`, stats.corrupted === 0],
    ['no packet of another website or of oneself', '0', fmt(stats.foreign), stats.foreign === 0],
    ['no packet twice', '0', fmt(stats.duplicates), stats.duplicates === 0],
    ['no packet of an unknown kind', '0', fmt(stats.unknown), stats.unknown === 0],
    ['one common order per website', fmt(sites.length), fmt(sites.length - orderFailures.length), orderFailures.length === 0],
    ['edits sent', fmt(N), fmt(stats.sent), stats.sent === N],
    ['edits seen by another client within --ack-timeout', fmt(stats.sent), fmt(stats.sent - stats.stalls), stats.stalls === 0],
    ['no "Handle action" error logged', '0', fmt(actionErrors.length), actionErrors.length === 0],
    ['service running until the end, stops with 0', '0', aliveAtEnd ? String(exitCode) : 'crashed', aliveAtEnd && exitCode === 0],
  ].map((r, i) => (i === 0 ? r : [r[0], r[1], r[2], r[3] ? 'ok' : 'FAIL']));

  console.log('');
  printTable(checks);
  printFigures(mem);
  const passed = checks.slice(1).every((r) => r[3] === 'ok');
  if (!passed) {
    console.log('');
    for (const e of db.examples) console.log(`database: ${e}`);
    for (const d of deliveries.filter((d) => d.missing !== 0).slice(0, 10)) {
      console.log(`deliveries: ${d.domain} expected ${d.expected}, received ${d.received}`);
    }
    for (const f of orderFailures.slice(0, 10)) console.log(`order: ${f}`);
    if (stats.corruptExample) console.log(`packet sent: ${stats.corruptExample.sent}\npacket got:  ${stats.corruptExample.got}`);
    for (const l of actionErrors.slice(0, 10)) console.log(`service: ${l}`);
  }
  const otherLines = svc.stderr.filter((l) => !l.startsWith('Handle action ') && !l.startsWith('failed reading message: '));
  if (otherLines.length) {
    console.log(`\nservice error output (${otherLines.length} lines besides closed connections), first lines:`);
    for (const l of otherLines.slice(0, 5)) console.log(`  ${l}`);
  }
  console.log(passed ? '\nload: all checks passed' : '\nload: FAILED');
  return passed;
}

const timer = setTimeout(() => {
  console.log(`\nload: time-out after ${opts.timeout} s during ${phase}`);
  console.log(`sent ${fmt(stats.sent)} of ${fmt(N)} edits; delivered ${fmt(stats.delivered)} of ${fmt(sites.length ? expectedDeliveries() : 0)}; ` +
    `stalled ${stats.stalls}, duplicates ${stats.duplicates}, foreign ${stats.foreign}, corrupted ${stats.corrupted}`);
  if (svc) {
    printFigures(serviceMemory());
    const lines = svc.stderr.slice(0, 10);
    if (lines.length) console.log(`service error output, first lines:\n  ${lines.join('\n  ')}`);
  }
  console.log('load: FAILED');
  process.exit(1); // the harness stops the service and MariaDB and removes its folders at exit
}, opts.timeout * 1000);

main().then(
  (passed) => process.exit(passed ? 0 : 1),
  (e) => {
    console.log(`load: failed during ${phase}: ${e.stack || e.message}`);
    process.exit(1);
  },
);
