// Faults around the service: the MariaDB server going away while builder clients join, and the
// service killed outright during a stream of edits, then started again on the same data.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { startMariaDb, makeBuilderPath, startService } from './harness.mjs';
import { connectBuilder, makePacket, logBarrier, sleep, waitListening } from './builder_client.mjs';

const SITE = 'faults.test';
const LH = Array.from({ length: 12 }, (_, i) => `lh-fault-${String(i).padStart(2, '0')}`);
const CRASH_SITES = ['crash-a.test', 'crash-b.test', 'crash-c.test'];
// A writer and a watcher on each website of the crash test.
const crashLogin = (site, role) => `lh-${role}-${site}`;

let mysql;

before(async () => {
  mysql = await startMariaDb();
  for (const lh of LH) await mysql.addLogin(lh, SITE, SITE);
  for (const site of CRASH_SITES) {
    for (const role of ['writer', 'watcher']) await mysql.addLogin(crashLogin(site, role), site, site);
  }
});

after(async () => {
  if (mysql) await mysql.close();
});

// The service on `builderPath`, once its WebSocket port accepts connections.
async function serve(builderPath, fullLog) {
  const svc = await startService({ FullLog: fullLog }, { builderPath, mysql });
  await waitListening(svc.port);
  return svc;
}

// Sends "join"; resolves with the client and the data of its "users" packet, or with `users`
// null once the service closed the connection instead (then `closed` holds the close code and
// reason). Another's "join" may come before "users"; it is read past.
async function tryJoin(svc, lh, name, domain = SITE) {
  const c = connectBuilder(svc.wsUrl);
  await c.opened;
  c.send(makePacket(domain, { lh, actionType: 'join', data: JSON.stringify({ name }) }));
  for (;;) {
    const m = await Promise.race([c.next(), c.closed.then(() => null)]);
    if (!m) return { c, users: null, closed: await c.closed };
    if (m.packet.actionType === 'users') return { c, users: JSON.parse(m.packet.data) };
  }
}

// A join that must succeed: the client, with its "users" data as `users`.
async function join(svc, lh, name, domain = SITE) {
  const j = await tryJoin(svc, lh, name, domain);
  assert.ok(j.users, `join of ${name} refused: ${JSON.stringify(j.closed)}`);
  j.c.users = j.users;
  return j.c;
}

async function leaveAll(...clients) {
  for (const c of clients) c.ws.close();
  await Promise.all(clients.map((c) => c.closed));
}

// A relay from one joined client reaches the other: the service is alive and serving.
async function assertRelays(from, to, tag) {
  from.send(makePacket(SITE, { actionType: 'ping', relay: true, data: tag }));
  await to.until((p) => p.actionType === 'ping' && p.data === tag);
}

// Holds a write lock on the `auth` table from a session of its own, so that a login check
// waits inside the server; release() ends that session.
async function lockAuthTable(db) {
  const locker = spawn('mariadb', ['--no-defaults', '--protocol=socket', `--socket=${db.socket}`,
    `--user=${db.user}`, '--unbuffered', '--batch', db.database],
  { env: { ...process.env, MYSQL_PWD: db.password }, stdio: ['pipe', 'pipe', 'ignore'] });
  const exited = new Promise((resolve) => locker.on('exit', resolve));
  const locked = new Promise((resolve, reject) => {
    locker.stdout.once('data', resolve);
    locker.once('exit', (code) => reject(new Error(`the locking session ended (${code})`)));
  });
  locker.stdin.write("LOCK TABLES `auth` WRITE; SELECT 'locked';\n");
  await locked;
  return {
    async release() {
      locker.stdin.end();
      const timer = setTimeout(() => locker.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(timer);
    },
  };
}

// Resolves once `count` statements wait for a table lock in the server.
async function waitForLockWaiters(db, count) {
  for (;;) {
    const rows = await db.query("SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE STATE = 'Waiting for table metadata lock'");
    if (Number(rows[0].n) >= count) return;
    await sleep(50);
  }
}

const REFUSED = { code: 1000, reason: 'end' };
const SELECT_FAILED = /^add client failed: client validation failed: select failed: \S.*$/;
const ENCODING_FAILED = /^add client failed: client validation failed: no DB: failed setting encoding for DB connection 'local': \S.*$/;

test('the MariaDB server stopped: joins are refused cleanly, others go on, joins work again once it is back', { timeout: 180000 }, async () => {
  // `warm` has its pool from earlier joins; `cold` first reaches for the server while it is down.
  const { builderPath } = makeBuilderPath([SITE]);
  let mysqlDown = false;
  const warm = await serve(builderPath, false);
  const cold = await serve(builderPath, false);
  try {
    const a = await join(warm, LH[0], 'Ann');
    const b = await join(warm, LH[1], 'Ben');
    await a.next(); // Ben's "join"
    const warmFrom = warm.stderr.length;
    const coldFrom = cold.stderr.length;

    // A join whose login check is running inside the server when the server stops.
    const lock = await lockAuthTable(mysql);
    let inFlight;
    try {
      inFlight = tryJoin(warm, LH[2], 'Flo');
      await waitForLockWaiters(mysql, 1);
      // A join that waits for the database holds up nobody else.
      await assertRelays(a, b, 'while a join waits');
      mysqlDown = true;
      await mysql.stop();
    } finally {
      await lock.release();
    }
    // It ends either way, never hangs: refused like any other, or joined if its check got in.
    const flo = await inFlight;
    if (!flo.users) assert.deepEqual(flo.closed, REFUSED);

    // Joins while the server is down, several at once on each service.
    const refused = await Promise.all([
      ...LH.slice(3, 7).map((lh, i) => tryJoin(warm, lh, `Down ${i}`)),
      ...LH.slice(7, 9).map((lh, i) => tryJoin(cold, lh, `Cold ${i}`)),
    ]);
    for (const r of refused) {
      assert.equal(r.users, null);
      assert.deepEqual(r.closed, REFUSED);
      assert.deepEqual(r.c.received(), []);
    }
    // Joined clients still relay with the server down.
    await assertRelays(b, a, 'while the server is down');

    // One line per refused join: the pool that was there reports its statement's failure; the
    // first contact of the cold service fails setting the encoding, and the pool it filed
    // then reports its own statement's failure.
    const warmLines = await logBarrier(warm, warmFrom);
    assert.equal(warmLines.length, flo.users ? 4 : 5, warmLines.join('\n'));
    for (const line of warmLines) assert.match(line, SELECT_FAILED);
    const coldLines = await logBarrier(cold, coldFrom);
    assert.equal(coldLines.length, 2, coldLines.join('\n'));
    assert.equal(coldLines.filter((l) => ENCODING_FAILED.test(l)).length, 1, coldLines.join('\n'));
    assert.equal(coldLines.filter((l) => SELECT_FAILED.test(l)).length, 1, coldLines.join('\n'));

    // Back again: the very next join on each service works, with no restart of the service.
    await mysql.start();
    mysqlDown = false;
    const g = await join(warm, LH[9], 'Gus');
    assert.deepEqual(g.users.clients.map((x) => x.name).sort(), flo.users ? ['Ann', 'Ben', 'Flo'] : ['Ann', 'Ben']);
    await a.until((p) => p.actionType === 'join' && JSON.parse(p.data).name === 'Gus');
    const h = await join(cold, LH[10], 'Hal');
    await assertRelays(g, a, 'after the server is back');
    const extra = flo.users ? [flo.c] : [];
    await leaveAll(a, b, g, h, ...extra);
  } finally {
    await warm.stop();
    await cold.stop();
    if (mysqlDown) await mysql.start();
  }
});

test('a MariaDB restart while nobody joins: the first join afterwards works', { timeout: 120000 }, async () => {
  const { builderPath } = makeBuilderPath([SITE]);
  const svc = await serve(builderPath, false);
  try {
    // Several joins at once leave several idle connections to the old server in the pool.
    const clients = await Promise.all(LH.slice(0, 4).map((lh, i) => join(svc, lh, `Early ${i}`)));
    await leaveAll(...clients);
    await mysql.stop();
    await mysql.start();
    const from = svc.stderr.length;
    const c = await join(svc, LH[4], 'Late');
    assert.deepEqual(await logBarrier(svc, from), []);
    await leaveAll(c);
  } finally {
    await svc.stop();
  }
});

// The edits that one writer sends to its website: two boxes, then for each new text element an
// "add", a "move" of an earlier one into a box, and a property of its own set on another.
function editStream(site, count) {
  const tag = site.split('.')[0];
  const packet = (actionType, data) => makePacket(site, { pageId: 'home', actionType, data: JSON.stringify(data) });
  const boxes = [`${tag}-box-0`, `${tag}-box-1`];
  const edits = boxes.map((id) => packet('add', { id, class: 'LayoutElement', parentId: 'home-body' }));
  for (let i = 0; edits.length < count; i++) {
    edits.push(packet('add', { id: `${tag}-t${i}`, class: 'TextElement', parentId: 'home-body', content: { text: `t${i}` } }));
    edits.push(packet('move', { id: `${tag}-t${(i * 7) % (i + 1)}`, parentId: boxes[i % 2], refId: '', after: false }));
    edits.push(packet('update-property', { id: `${tag}-t${(i * 5) % (i + 1)}`, properties: { [`u${i}`]: i } }));
  }
  return edits.slice(0, count);
}

// The elements that a stream's edits leave, as [id, parent, the "u" keys of its content], by id.
function elementsAfter(edits) {
  const model = new Map();
  for (const p of edits) {
    const d = JSON.parse(p.data);
    if (p.actionType === 'add') model.set(d.id, { parentId: d.parentId, keys: [] });
    else if (p.actionType === 'move') model.get(d.id).parentId = d.parentId;
    else model.get(d.id).keys.push(...Object.keys(d.properties));
  }
  return [...model].sort(([a], [b]) => (a < b ? -1 : 1)).map(([id, e]) => [id, e.parentId, e.keys.sort()]);
}

function storedElements(dbPath, site) {
  const tag = site.split('.')[0];
  const out = execFileSync('sqlite3', ['-json', dbPath,
    `SELECT id, parentId, CAST(data AS TEXT) AS data FROM elements WHERE id LIKE '${tag}-%' ORDER BY id`], { encoding: 'utf8' });
  const rows = out.trim() ? JSON.parse(out) : [];
  return rows.map((r) => [r.id, r.parentId, Object.keys(JSON.parse(r.data).content ?? {}).filter((k) => /^u\d+$/.test(k)).sort()]);
}

const integrity = (dbPath) => execFileSync('sqlite3', [dbPath, 'PRAGMA integrity_check'], { encoding: 'utf8' }).trim();

test('SIGKILL during a stream of edits loses nothing that was relayed; the service starts again on the same data', { timeout: 180000 }, async () => {
  const layout = makeBuilderPath(CRASH_SITES);
  const svc = await serve(layout.builderPath, true);
  // Each writer keeps this many edits ahead of what its watcher has seen relayed, so some are
  // always on their way when the kill comes.
  const window = 8;
  const relayedBeforeKill = 40;
  let killing = false;
  let progressed;
  const allProgressed = new Promise((resolve) => { progressed = resolve; });
  const streams = [];
  for (const site of CRASH_SITES) {
    const watcher = await join(svc, crashLogin(site, 'watcher'), 'Watcher', site);
    const writer = await join(svc, crashLogin(site, 'writer'), 'Writer', site);
    assert.equal((await watcher.next()).packet.actionType, 'join');
    const s = { site, watcher, writer, edits: editStream(site, 3000), sent: 0, relayed: [] };
    watcher.ws.on('message', (data) => {
      s.relayed.push(JSON.parse(data.toString()));
      if (!killing && s.sent < s.edits.length) writer.send(s.edits[s.sent++]);
      if (streams.every((x) => x.relayed.length >= relayedBeforeKill)) progressed();
    });
    streams.push(s);
  }
  for (const s of streams) while (s.sent < window) s.writer.send(s.edits[s.sent++]);
  const endedEarly = streams.map((s) => s.watcher.closed.then((how) => {
    if (!killing) throw new Error(`${s.site}: connection closed during the stream: ${JSON.stringify(how)}\n${svc.stderr.join('\n')}`);
  }));
  await Promise.race([allProgressed, ...endedEarly]);
  killing = true;
  assert.equal(await svc.stop('SIGKILL'), 137);
  await Promise.all(streams.flatMap((s) => [s.watcher.closed, s.writer.closed]));

  // Every edit is stored before it is relayed, and one writer's edits are handled in order: what
  // a watcher saw is the start of its writer's stream, and the database holds at least that.
  for (const s of streams) {
    const dbPath = layout.dbPath(s.site);
    const seen = s.relayed.length;
    assert.deepEqual(s.relayed, s.edits.slice(0, seen), `${s.site}: relays out of order`);
    assert.equal(integrity(dbPath), 'ok', s.site);
    const stored = storedElements(dbPath, s.site);
    let held = -1;
    for (let n = seen; n <= s.sent && held < 0; n++) {
      if (JSON.stringify(elementsAfter(s.edits.slice(0, n))) === JSON.stringify(stored)) held = n;
    }
    if (held < 0) assert.deepEqual(stored, elementsAfter(s.edits.slice(0, seen)), `${s.site}: ${seen} edits relayed, ${s.sent} sent`);
  }
  assert.deepEqual(svc.stderr.filter((l) => l.startsWith('Handle action ')), []);

  // Started again on the same folder: clients join and edit as before.
  const again = await serve(layout.builderPath, true);
  try {
    for (const s of streams) {
      const watcher = await join(again, crashLogin(s.site, 'watcher'), 'Watcher', s.site);
      const writer = await join(again, crashLogin(s.site, 'writer'), 'Writer', s.site);
      await watcher.next();
      const tag = s.site.split('.')[0];
      const edits = [
        makePacket(s.site, { pageId: 'home', actionType: 'add', data: JSON.stringify({ id: `${tag}-after`, class: 'TextElement', parentId: 'home-body' }) }),
        makePacket(s.site, { pageId: 'home', actionType: 'move', data: JSON.stringify({ id: `${tag}-after`, parentId: `${tag}-box-1` }) }),
        makePacket(s.site, { pageId: 'home', actionType: 'update-property', data: JSON.stringify({ id: `${tag}-after`, properties: { u0: 'again' } }) }),
      ];
      for (const p of edits) writer.send(p);
      for (const p of edits) assert.deepEqual((await watcher.next()).packet, p);
      const after = storedElements(layout.dbPath(s.site), s.site).find(([id]) => id === `${tag}-after`);
      assert.deepEqual(after, [`${tag}-after`, `${tag}-box-1`, ['u0']]);
      assert.equal(integrity(layout.dbPath(s.site)), 'ok');
      await leaveAll(watcher, writer);
    }
    assert.deepEqual(again.stderr.filter((l) => l.startsWith('Handle action ')), []);
  } finally {
    await again.stop();
  }
});
