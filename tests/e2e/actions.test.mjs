// Edit actions over WebSocket: stored in the project database before they are relayed, parked
// until their parent exists, and a lock of another program that is waited out.
// (A read-only file cannot be shown here: these tests run as root, which writes it anyway; the
// unit tests cover it from an unprivileged child.)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { execFileSync, spawn } from 'node:child_process';
import { startMariaDb, makeBuilderPath, startService } from './harness.mjs';
import { joinBuilder, makePacket, sleep, waitListening } from './builder_client.mjs';

const SITE = 'edits.test';
// Its name and SITE's, each with an "_" and an id, can spell the same parked key.
const NEXT_SITE = 'edits.test_x';
const LH = { ann: 'lh-edit-ann', ben: 'lh-edit-ben', cid: 'lh-edit-cid', dan: 'lh-edit-dan' };

let mysql;
let svc;
let site;

before(async () => {
  mysql = await startMariaDb();
  await mysql.addLogin(LH.ann, SITE, SITE);
  await mysql.addLogin(LH.ben, SITE, SITE);
  await mysql.addLogin(LH.cid, NEXT_SITE, NEXT_SITE);
  await mysql.addLogin(LH.dan, NEXT_SITE, NEXT_SITE);
  site = makeBuilderPath([SITE, NEXT_SITE]);
  svc = await startService({ FullLog: true }, { builderPath: site.builderPath, mysql });
  await waitListening(svc.port);
});

after(async () => {
  if (svc) await svc.stop();
  if (mysql) await mysql.close();
});

const packet = (fields) => makePacket(SITE, fields);
const sql = (query) => execFileSync('sqlite3', [site.dbPath(SITE), query], { encoding: 'utf8' }).trim();

const join = (lh, name) => joinBuilder(svc.wsUrl, SITE, lh, { name });

const add = (id, parentId, extra = {}) =>
  packet({ pageId: 'home', actionType: 'add', data: JSON.stringify({ id, class: 'TextElement', parentId, ...extra }) });

test('a child sent before its parent is parked, then both are stored and relayed in order', async () => {
  const ann = await join(LH.ann, 'Ann');
  const ben = await join(LH.ben, 'Ben');
  await ann.next();  // Ben's "join"
  ben.send(add('child-1', 'box-1', { content: { text: 'inner' } }));
  ben.send(add('child-2', 'box-1'));  // a second request for the same missing parent is refused
  ben.send(packet({ pageId: 'home', actionType: 'add', data: JSON.stringify({ id: 'box-1', class: 'LayoutElement', parentId: 'home-body' }) }));
  const ids = [];
  for (let i = 0; i < 3; i++) ids.push(JSON.parse((await ann.next()).packet.data).id);
  assert.deepEqual(ids, ['child-2', 'box-1', 'child-1']);
  assert.equal(sql("SELECT id || ':' || parentId FROM elements WHERE id IN ('box-1','child-1','child-2') ORDER BY id"),
    'box-1:home-body\nchild-1:box-1');
  await svc.waitForLine(/^Handle action 'add' for website 'edits\.test' error: already delayed for 'box-1'$/, 'stderr');
  ann.ws.close();
  ben.ws.close();
  await Promise.all([ann.closed, ben.closed]);
});

test('site and store settings are written by module updates', async () => {
  const ann = await join(LH.ann, 'Ann');
  const ben = await join(LH.ben, 'Ben');
  await ann.next();
  const update = (id, properties) =>
    packet({ actionType: 'update-module-property', data: JSON.stringify({ id, properties }) });
  ben.send(update('SiteModule', { pages: [], siteName: 'Renamed <&>' }));
  ben.send(update('StoreModule', { currency: 'USD' }));
  await ann.next();
  await ann.next();
  assert.equal(sql("SELECT CAST(value AS TEXT) FROM options WHERE key='__Site__'"),
    '{"content":{"anchors":[],"languages":[{"code":"en","isDefault":true}],"lastDefLang":"en","siteName":"Renamed \\u003c\\u0026\\u003e"}}');
  assert.equal(sql("SELECT CAST(value AS TEXT) FROM options WHERE key='__Store__'"), '{"currency":"USD","enabled":false}');
  ann.ws.close();
  ben.ws.close();
  await Promise.all([ann.closed, ben.closed]);
});

test('a lock another program holds past the readers\' wait is waited out: the edit is stored, then relayed', async () => {
  const ann = await join(LH.ann, 'Ann');
  const ben = await join(LH.ben, 'Ben');
  await ann.next();
  // Another process holds a write lock for longer than the 5 s that a reader waits.
  const locker = spawn('sqlite3', [site.dbPath(SITE)], { stdio: ['pipe', 'pipe', 'inherit'] });
  locker.stdin.write("BEGIN EXCLUSIVE; SELECT 'locked';\n");
  await new Promise((resolve) => locker.stdout.once('data', resolve));
  ben.send(add('locked-1', 'home-body'));
  await sleep(300);
  // A packet that edits nothing does not wait for the database.
  ann.send(packet({ actionType: 'users', data: 'not an edit' }));
  assert.equal((await ben.next()).packet.data, 'not an edit');
  await sleep(6500);
  // Nothing is shown before it is stored.
  assert.deepEqual(ann.received(), []);
  locker.stdin.end('COMMIT;\n');
  await new Promise((resolve) => locker.on('exit', resolve));
  const relayed = await ann.next();
  assert.equal(JSON.parse(relayed.packet.data).id, 'locked-1');
  assert.equal(sql("SELECT count(*) FROM elements WHERE id='locked-1'"), '1');
  ben.send(add('after-lock', 'home-body'));
  await ann.next();
  assert.equal(sql("SELECT count(*) FROM elements WHERE id='after-lock'"), '1');
  assert.equal(sql('PRAGMA integrity_check'), 'ok');
  assert.ok(!svc.stderr.some((l) => /database is locked/.test(l)), svc.stderr.join('\n'));
  ann.ws.close();
  ben.ws.close();
  await Promise.all([ann.closed, ben.closed]);
});

test('a request released by another website\'s edit is handled on its own website', async () => {
  const ann = await join(LH.ann, 'Ann');
  const ben = await join(LH.ben, 'Ben');
  await ann.next();
  const cid = await joinBuilder(svc.wsUrl, NEXT_SITE, LH.cid, { name: 'Cid' });
  const dan = await joinBuilder(svc.wsUrl, NEXT_SITE, LH.dan, { name: 'Dan' });
  await cid.next();
  const addNext = (id) => makePacket(NEXT_SITE, { pageId: 'home', actionType: 'add', data: JSON.stringify({ id, class: 'LayoutElement', parentId: 'home-body' }) });
  cid.send(addNext('x_p'));
  assert.equal(JSON.parse((await dan.next()).packet.data).id, 'x_p');
  // Parked under SITE + "_x_p", which is also NEXT_SITE + "_p".
  ann.send(add('orphan', 'x_p'));
  ann.send(packet({ actionType: 'users', data: 'parked' }));
  assert.equal((await ben.next()).packet.data, 'parked');
  cid.send(addNext('p'));
  assert.equal(JSON.parse((await dan.next()).packet.data).id, 'p');
  ann.send(add('x_p', 'home-body', { class: 'LayoutElement' }));
  const ids = [];
  for (let i = 0; i < 2; i++) ids.push(JSON.parse((await ben.next()).packet.data).id);
  assert.deepEqual(ids, ['x_p', 'orphan']);
  assert.equal(sql("SELECT parentId FROM elements WHERE id='orphan'"), 'x_p');
  const other = execFileSync('sqlite3', [site.dbPath(NEXT_SITE), "SELECT count(*) FROM elements WHERE id='orphan'"], { encoding: 'utf8' }).trim();
  assert.equal(other, '0');
  for (const c of [ann, ben, cid, dan]) c.ws.close();
  await Promise.all([ann.closed, ben.closed, cid.closed, dan.closed]);
});

test('with FullLog a client dropped for not reading logs its failed write and then its failed read', async () => {
  const sender = await join(LH.ann, 'Ann');
  const stalled = await join(LH.ben, 'Ben');
  await sender.next();  // Ben's "join"
  const from = svc.stderr.length;
  stalled.ws.pause();
  // More than the socket buffers hold: the stalled client's write runs out of time.
  const data = 'z'.repeat(100000);
  for (let i = 0; i < 250; i++) sender.send(packet({ actionType: `p${i}`, relay: true, data }));
  await svc.waitForLine(/^failed writing response for website 'edits\.test': /, 'stderr', 20000, from);
  stalled.ws.resume();
  await stalled.closed;
  await svc.waitForLine(/^failed reading message: /, 'stderr', 10000, from);
  sender.ws.close();
  await sender.closed;
});

// A plain socket that has sent `bytes`; `closed` settles when the service closes it.
async function openSocket(port, bytes) {
  const socket = net.connect(port, '127.0.0.1');
  await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
  socket.on('error', () => {});
  socket.resume();
  socket.write(bytes);
  return { socket, closed: new Promise((resolve) => socket.once('close', resolve)) };
}

test('the stop ends the sessions where they stand: nothing read after it is stored or relayed, what was queued before is stored', async () => {
  const own = makeBuilderPath([SITE, NEXT_SITE]);
  const stopped = await startService({ McpPort: true }, { builderPath: own.builderPath, mysql });
  const mcpPort = Number(new URL(stopped.mcpUrl).port);
  await waitListening(mcpPort);
  const ann = await joinBuilder(stopped.wsUrl, SITE, LH.ann, { name: 'Ann' });
  const cid = await joinBuilder(stopped.wsUrl, NEXT_SITE, LH.cid, { name: 'Cid' });
  const dan = await joinBuilder(stopped.wsUrl, NEXT_SITE, LH.dan, { name: 'Dan' });
  await cid.next();
  const ownSql = (domain, query) => execFileSync('sqlite3', [own.dbPath(domain), query], { encoding: 'utf8' }).trim();
  // Ann's edit waits in her website's queue behind another program's lock when the stop comes.
  const locker = spawn('sqlite3', [own.dbPath(SITE)], { stdio: ['pipe', 'pipe', 'inherit'] });
  locker.stdin.write("BEGIN EXCLUSIVE; SELECT 'locked';\n");
  await new Promise((resolve) => locker.stdout.once('data', resolve));
  ann.send(add('queued-at-stop', 'home-body'));
  // An idle keep-alive MCP connection and a builder connection still in its HTTP request: the
  // stop closes both at once, while the queued edit still holds the process.
  const mcpIdle = await openSocket(mcpPort, 'POST /mcp HTTP/1.1\r\nHost: x\r\n');
  const halfUpgrade = await openSocket(Number(new URL(stopped.wsUrl).port), 'GET / HTTP/1.1\r\nHost: x\r\n');
  await sleep(300);
  assert.ok(!mcpIdle.socket.destroyed && !halfUpgrade.socket.destroyed);
  stopped.proc.kill('SIGTERM');
  await stopped.waitForLine(/^Shutting down service\.\.\.$/);
  await Promise.all([mcpIdle.closed, halfUpgrade.closed]);
  cid.send(makePacket(NEXT_SITE, { pageId: 'home', actionType: 'add', data: JSON.stringify({ id: 'after-stop', class: 'TextElement', parentId: 'home-body' }) }));
  cid.send(makePacket(NEXT_SITE, { actionType: 'users', data: 'after stop' }));
  await sleep(1000);
  assert.deepEqual(dan.received(), []);
  assert.equal(ownSql(NEXT_SITE, "SELECT count(*) FROM elements WHERE id='after-stop'"), '0');
  locker.stdin.end('COMMIT;\n');
  assert.equal(await stopped.stop(), 0);
  assert.equal(stopped.stdout.at(-1), 'Done.');
  assert.equal(ownSql(SITE, "SELECT count(*) FROM elements WHERE id='queued-at-stop'"), '1');
});
