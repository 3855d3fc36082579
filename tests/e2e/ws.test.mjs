// The collaboration protocol over real WebSocket connections to the built service, with a
// throw-away MariaDB holding the logins.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { startMariaDb, makeBuilderPath, startService, runBinary, freePort } from './harness.mjs';
import { connectBuilder, makePacket, logBarrier as logBarrierOf, waitListening } from './builder_client.mjs';

const SITE = 'site-a.test';
const OTHER = 'site-b.test';
const LH = { alice: 'lh-alice-0001', bob: 'lh-bob-0002', carol: 'lh-carol-0003', dave: 'lh-dave-0004', erin: 'lh-erin-0005' };

let mysql;
let svc;

before(async () => {
  mysql = await startMariaDb();
  for (const hash of [LH.alice, LH.bob, LH.carol, LH.dave]) await mysql.addLogin(hash, SITE, SITE);
  await mysql.addLogin(LH.erin, OTHER, OTHER);
  const { builderPath } = makeBuilderPath([SITE, OTHER]);
  svc = await startService({ FullLog: false }, { builderPath, mysql });
  await waitListening(svc.port);
});

after(async () => {
  if (svc) await svc.stop();
  if (mysql) await mysql.close();
});

const connect = (opts = {}) => connectBuilder(svc.wsUrl, opts);

const packet = (fields) => makePacket(SITE, fields);
const joinPacket = (lh, name, isAdmin = false, domain = SITE) =>
  packet({ domain, lh, actionType: 'join', data: JSON.stringify({ id: '99', name, color: '#FFFFFF', isAdmin, isAi: true }) });

// Joins and returns the client with its "users" packet and its own ClientData.
async function join(lh, name, { isAdmin = false, domain = SITE, opts } = {}) {
  const c = connect(opts);
  c.ws.once('upgrade', (res) => { c.extensionsHeader = res.headers['sec-websocket-extensions'] ?? ''; });
  await c.opened;
  c.send(joinPacket(lh, name, isAdmin, domain));
  const users = await c.next();
  c.users = users;
  c.info = JSON.parse(users.packet.data);
  return c;
}

async function leaveAll(...clients) {
  for (const c of clients) {
    c.ws.close();
    await c.closed;
  }
  // The server answers a close before its session ends, and only then sends "leave" and removes
  // the client; a moment lets that happen before the next test's clients join and could be sent it.
  await new Promise((r) => setTimeout(r, 50));
}

const stderrCount = () => svc.stderr.length;
const logBarrier = (from) => logBarrierOf(svc, from);

test('a client alone gets "users" with no clients; others get "join" and "leave" in key order', async () => {
  const a = await join(LH.alice, 'Alice');
  assert.match(a.users.text, /^\{"domain":"site-a\.test","lh":"","pageId":"","actionType":"users","data":"\{\\"id\\":\\"\d+\\",\\"name\\":\\"Alice\\",\\"color\\":\\"#[0-9A-F]{6}\\",\\"clients\\":\[\]\}","relay":false\}$/);

  const b = await join(LH.bob, '');
  const joined = await a.next();
  assert.equal(joined.packet.actionType, 'join');
  assert.equal(joined.packet.domain, SITE);
  assert.equal(joined.packet.lh, '');
  assert.match(joined.packet.data, /^\{"id":"\d+","name":"[A-Z][a-z]+ [A-Z][a-z]+","color":"#[0-9A-F]{6}"\}$/);
  assert.deepEqual(JSON.parse(joined.packet.data), { id: b.info.id, name: b.info.name, color: b.info.color });
  assert.deepEqual(b.info.clients, [{ id: a.info.id, name: 'Alice', color: a.info.color }]);

  // A second join on the same session changes nothing: no packet, no new record.
  b.send(joinPacket(LH.bob, 'Bob again'));
  b.send(packet({ actionType: 'marker', relay: true }));
  assert.deepEqual((await a.until((p) => p.actionType === 'marker')), []);

  b.ws.close();
  await b.closed;
  const left = await a.next();
  assert.equal(left.text, JSON.stringify(packet({ actionType: 'leave', data: JSON.stringify({ id: b.info.id, name: b.info.name, color: b.info.color }) })));
  await leaveAll(a);
});

test('an admin is seen by admins only, in every direction', async () => {
  const b = await join(LH.bob, 'Bob');
  const a = await join(LH.alice, 'Alice', { isAdmin: true });
  assert.deepEqual(a.info.clients, [{ id: b.info.id, name: 'Bob', color: b.info.color }]);
  const c = await join(LH.carol, 'Carol', { isAdmin: true });
  const cJoin = await a.next();
  assert.deepEqual(JSON.parse(cJoin.packet.data), { id: c.info.id, name: 'Carol', color: c.info.color, isAdmin: true });
  assert.deepEqual(c.info.clients.map((x) => x.name).sort(), ['Alice', 'Bob']);
  assert.deepEqual(c.info.clients.find((x) => x.name === 'Alice').isAdmin, true);

  const d = await join(LH.dave, 'Dave');
  assert.deepEqual(d.info.clients, [{ id: b.info.id, name: 'Bob', color: b.info.color }]);
  for (const admin of [a, c]) assert.equal((await admin.next()).packet.actionType, 'join');
  assert.equal((await b.next()).packet.actionType, 'join');

  // The admin's selection, relay and edit reach the other admin, never Bob.
  a.send(packet({ actionType: 'select', data: JSON.stringify({ id: 'el-1' }) }));
  a.send(packet({ actionType: 'relayed', relay: true, data: 'x' }));
  a.send(packet({ actionType: 'no-such-action', pageId: 'p1', data: '{}' }));
  const atCarol = [await c.next(), await c.next(), await c.next()].map((m) => m.packet.actionType);
  assert.deepEqual(atCarol, ['select', 'relayed', 'no-such-action']);
  // Bob's own selection reaches both admins and Dave.
  b.send(packet({ actionType: 'select', data: JSON.stringify({ id: 'el-2' }) }));
  for (const x of [a, c, d]) assert.equal((await x.next()).packet.actionType, 'select');
  // A marker from Dave, sent after Carol had the admin's packets: anything meant for Bob would
  // have come before it.
  d.send(packet({ actionType: 'marker', relay: true }));
  assert.deepEqual(await b.until((p) => p.actionType === 'marker'), []);

  // The admin's "leave" goes to the other admin only, without "isAdmin".
  a.ws.close();
  await a.closed;
  const left = await c.until((p) => p.actionType === 'leave');
  assert.deepEqual(left.filter((p) => p.actionType !== 'marker'), []);
  d.send(packet({ actionType: 'marker2', relay: true }));
  assert.deepEqual(await b.until((p) => p.actionType === 'marker2'), []);
  await leaveAll(b, c, d);
});

test('"select" is rewritten with only "id" and the sender\'s id, and works before "join"', async () => {
  const a = await join(LH.alice, 'Alice');
  const b = connect();
  await b.opened;
  // Before joining: reaches nobody, and the session stays open.
  b.send(packet({ actionType: 'select', lh: LH.bob, data: JSON.stringify({ id: 'early', userId: '5' }) }));
  b.send(joinPacket(LH.bob, 'Bob'));
  const bUsers = JSON.parse((await b.next()).packet.data);
  assert.equal((await a.next()).packet.actionType, 'join');

  b.send(packet({ actionType: 'select', pageId: 'page-1', lh: LH.bob, data: JSON.stringify({ userId: '42', id: 'el-7', extra: { x: 1 } }) }));
  const sel = await a.next();
  assert.equal(sel.text, JSON.stringify(packet({ actionType: 'select', pageId: 'page-1', data: `{"id":"el-7","userId":"${bUsers.id}"}` })));
  await leaveAll(a, b);
});

test('any other packet before "join" ends the session silently', async () => {
  for (const p of [packet({ actionType: 'add', data: '{}' }), packet({ actionType: 'x', relay: true })]) {
    const from = stderrCount();
    const c = connect();
    await c.opened;
    c.send(p);
    const closed = await c.closed;
    assert.deepEqual(closed, { code: 1000, reason: 'end' });
    assert.deepEqual(await logBarrier(from), []);
  }
});

test('relays empty "lh", keep the packet\'s own "domain" and go by the joined website', async () => {
  const a = await join(LH.alice, 'Alice');
  const b = await join(LH.bob, 'Bob');
  await a.next();
  const e = await join(LH.erin, 'Erin', { domain: OTHER });
  b.send(packet({ domain: OTHER, lh: LH.bob, pageId: 'p', actionType: 'custom', data: '{"k":"<v>"}', relay: true }));
  const got = await a.next();
  assert.equal(got.text, '{"domain":"site-b.test","lh":"","pageId":"p","actionType":"custom","data":"{\\"k\\":\\"\\u003cv\\u003e\\"}","relay":true}');
  // Erin, on the website the packet names, gets nothing from site-a's clients.
  const a2 = await join(LH.erin, 'Erin 2', { domain: OTHER });
  assert.equal((await e.next()).packet.actionType, 'join');
  assert.deepEqual(a2.info.clients.map((x) => x.name), ['Erin']);
  await leaveAll(a, b, e, a2);
});

// A raw client, so that what the server sends is read whole, byte for byte: the connected socket
// and every chunk it has received so far.
async function rawClient() {
  const sock = net.connect(svc.port, '127.0.0.1');
  await new Promise((resolve) => sock.once('connect', resolve));
  const chunks = [];
  sock.on('data', (d) => chunks.push(d));
  return { sock, chunks };
}

// An upgrade request, with further header lines (each ending in CRLF) when given.
const upgradeRequest = (extra = '') =>
  'GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
  `Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n${extra}\r\n`;

test('a message over 786456 bytes closes with 1009 and logs nothing', async () => {
  const from = stderrCount();
  // A raw client, so that what the server sends is read whole whatever the client library does
  // with a close that arrives while it is still sending.
  const { sock, chunks } = await rawClient();
  const ended = new Promise((resolve) => sock.once('end', resolve));
  sock.write(upgradeRequest());
  // As a browser does, the frame goes out once the upgrade is answered: bytes that come along
  // with the upgrade request are not kept for the WebSocket.
  while (!Buffer.concat(chunks).includes('\r\n\r\n')) await new Promise((r) => setTimeout(r, 5));
  const length = 786457;
  const header = Buffer.alloc(14);
  header[0] = 0x81; // final text frame
  header[1] = 0x80 | 127; // masked, 64-bit length
  header.writeBigUInt64BE(BigInt(length), 2);
  header.writeUInt32BE(0x01020304, 10); // mask key
  sock.write(Buffer.concat([header, Buffer.alloc(length, 0x41)]));
  await ended;
  sock.end();
  const all = Buffer.concat(chunks);
  const head = all.indexOf('\r\n\r\n');
  assert.match(all.subarray(0, head).toString(), /^HTTP\/1\.1 101 /);
  const frame = all.subarray(head + 4);
  assert.equal(frame[0], 0x88); // close
  assert.equal(frame.readUInt16BE(2), 1009);
  assert.deepEqual(await logBarrier(from), []);
});

// A masked client text frame of `payload` (a string or bytes), as a client library writes it.
function clientTextFrame(payload) {
  const body = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
  const mask = Buffer.from([0x11, 0x22, 0x33, 0x44]);
  const head = body.length < 126 ? Buffer.from([0x81, 0x80 | body.length])
    : Buffer.from([0x81, 0x80 | 126, body.length >> 8, body.length & 0xff]);
  const masked = Buffer.from(body.map((b, i) => b ^ mask[i % 4]));
  return Buffer.concat([head, mask, masked]);
}

test('frames sent in the same write as the upgrade request are read as the first messages', async () => {
  const b = await join(LH.bob, 'Bob');
  const { sock, chunks } = await rawClient();
  const upgrade = upgradeRequest();
  const relayed = packet({ actionType: 'select', pageId: 'p1', data: '{"id":"e1"}', relay: true });
  sock.write(Buffer.concat([Buffer.from(upgrade), clientTextFrame(JSON.stringify(joinPacket(LH.alice, 'Alice'))),
    clientTextFrame(JSON.stringify(relayed))]));
  // Bob sees the join, then the relay, both read from the bytes that came with the request.
  const joined = (await b.next()).packet;
  assert.equal(joined.actionType, 'join');
  const got = await b.next();
  assert.equal(got.packet.actionType, 'select');
  assert.equal(got.packet.data, `{"id":"e1","userId":"${JSON.parse(joined.data).id}"}`);
  const all = Buffer.concat(chunks);
  assert.match(all.subarray(0, all.indexOf('\r\n\r\n')).toString(), /^HTTP\/1\.1 101 /);
  sock.destroy();
  assert.equal((await b.next()).packet.actionType, 'leave');
  await leaveAll(b);
});

test('a message whose compressed bytes do not inflate ends the session with 1000 "end"', async () => {
  const from = stderrCount();
  const { sock, chunks } = await rawClient();
  const ended = new Promise((resolve) => sock.once('close', resolve));
  sock.write(upgradeRequest('Sec-WebSocket-Extensions: permessage-deflate\r\n'));
  // A text frame marked compressed (RSV1) whose first block has the reserved type.
  const frame = clientTextFrame(Buffer.from([0xff, 0xff, 0xff, 0xff]));
  frame[0] |= 0x40;
  sock.write(frame);
  await ended;
  const all = Buffer.concat(chunks);
  const head = all.indexOf('\r\n\r\n');
  assert.match(all.subarray(0, head).toString(), /^HTTP\/1\.1 101 [^]*permessage-deflate/);
  assert.deepEqual([...all.subarray(head + 4)], [0x88, 0x05, 0x03, 0xe8, ...Buffer.from('end')]);
  // Badly compressed data is an expected read failure: logged only with FullLog.
  assert.deepEqual(await logBarrier(from), []);
});

test('a text frame whose bytes are no valid UTF-8 is read like any other, with U+FFFD', async () => {
  const from = stderrCount();
  const b = await join(LH.bob, 'Bob');
  const { sock } = await rawClient();
  sock.write(upgradeRequest());
  sock.write(clientTextFrame(JSON.stringify(joinPacket(LH.alice, 'Alice'))));
  assert.equal((await b.next()).packet.actionType, 'join');
  const [head, tail] = JSON.stringify(packet({ actionType: 'custom', data: 'X', relay: true })).split('X');
  sock.write(clientTextFrame(Buffer.concat([Buffer.from(head), Buffer.from([0x61, 0xff, 0x62]), Buffer.from(tail)])));
  const got = await b.next();
  assert.equal(got.packet.actionType, 'custom');
  assert.equal(got.packet.data, 'a\ufffdb');
  // The session goes on.
  sock.write(clientTextFrame(JSON.stringify(packet({ actionType: 'custom', data: 'next', relay: true }))));
  assert.equal((await b.next()).packet.data, 'next');
  sock.destroy();
  assert.equal((await b.next()).packet.actionType, 'leave');
  await leaveAll(b);
  assert.deepEqual(await logBarrier(from), []);
});

test('writes cut short by a close under way log nothing', async () => {
  // Relays stream to A while A's close is under way: its own, and the server's 1009.
  for (const how of ['client close', 'message over the limit']) {
    const from = stderrCount();
    const a = await join(LH.alice, 'Alice');
    const b = await join(LH.bob, 'Bob');
    await a.next(); // Bob's join
    const relay = packet({ actionType: 'noop', relay: true, data: 'x'.repeat(20000) });
    const flood = (async () => {
      for (let i = 0; i < 300 && b.ws.readyState === WebSocket.OPEN; i++) {
        b.send(relay);
        await new Promise((resolve) => setImmediate(resolve));
      }
    })();
    await a.next();
    // A stops reading, so the server's writes to it are in progress when the close comes.
    a.ws._socket.pause();
    await flood;
    if (how === 'client close') a.ws.close();
    else a.ws.send('y'.repeat(786457));
    a.ws._socket.resume();
    await a.closed;
    await leaveAll(b);
    assert.deepEqual((await logBarrier(from)).filter((l) => l.startsWith('failed writing response')), [], how);
  }
});

test('a request that is no upgrade gets 426 and a log line', async () => {
  const from = stderrCount();
  const res = await fetch(svc.wsUrl.replace(/^ws/, 'http') + '/any/path');
  assert.equal(res.status, 426);
  await res.text();
  const lines = await logBarrier(from);
  assert.equal(lines.length, 1);
  assert.match(lines[0], /^failed accepting connection: /);
});

test('an upgrade the WebSocket layer refuses gets its answer alone, and the connection ends at once', async () => {
  const from = stderrCount();
  const socket = net.connect(Number(new URL(svc.wsUrl).port), '127.0.0.1');
  const chunks = [];
  socket.on('data', (c) => chunks.push(c));
  const started = Date.now();
  socket.write('GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
    'Sec-WebSocket-Version: 13\r\n\r\n');  // no Sec-WebSocket-Key
  await new Promise((resolve) => socket.on('close', resolve));
  assert.ok(Date.now() - started < 2000, `open for ${Date.now() - started} ms`);
  const answer = Buffer.concat(chunks).toString('latin1');
  assert.match(answer, /^HTTP\/1\.1 400 /);
  const [head, body] = answer.split('\r\n\r\n');
  assert.equal(Buffer.byteLength(body, 'latin1'), Number(/\r\nContent-Length: (\d+)/i.exec(head)[1]));
  const lines = await logBarrier(from);
  assert.equal(lines.length, 1);
  assert.match(lines[0], /^failed accepting connection: /);
});

// The head of the server's answer to one upgrade request, once the connection has ended or the
// head is in.
async function upgradeAnswer(request, { waitClose = false } = {}) {
  const { sock, chunks } = await rawClient();
  const closed = new Promise((resolve) => sock.once('close', resolve));
  sock.write(request);
  const headIn = async () => { while (!Buffer.concat(chunks).includes('\r\n\r\n')) await new Promise((r) => setTimeout(r, 5)); };
  await Promise.race([waitClose ? closed : headIn(), closed]);
  const answer = Buffer.concat(chunks).toString('latin1');
  sock.destroy();
  return answer;
}

test('upgrade requests are read as HTTP lists them, and a key that is no base64 of 16 bytes is refused', async () => {
  const key = (k) => upgradeRequest().replace('dGhlIHNhbXBsZSBub25jZQ==', k);
  const split = 'GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n' +
    'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n';
  const cases = [
    ['Connection on two lines', split, 101],
    ['empty key', key(''), 400],
    ['short key', key('abc'), 400],
    ['base64 of 15 bytes', key(Buffer.alloc(15, 1).toString('base64')), 400],
    ['base64 of 17 bytes', key(Buffer.alloc(17, 1).toString('base64')), 400],
    ['24 characters of no base64', key('!!!!!!!!!!!!!!!!!!!!!!=='), 400],
    ['the key twice', upgradeRequest('Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\n'), 400],
  ];
  for (const [name, request, status] of cases) {
    const from = stderrCount();
    const answer = await upgradeAnswer(request, { waitClose: status !== 101 });
    assert.match(answer, new RegExp(`^HTTP/1\\.1 ${status} `), name);
    if (status === 400) {
      assert.ok(answer.endsWith('\r\n\r\nThe WebSocket handshake Sec-WebSocket-Key field is invalid'), name);
      assert.deepEqual(await logBarrier(from),
        ['failed accepting connection: accept: The WebSocket handshake Sec-WebSocket-Key field is invalid'], name);
    }
  }
});

test('an offer of an 8-bit server window is declined, and a 64-bit length with its top bit set closes with 1002', async () => {
  const answer = await upgradeAnswer(upgradeRequest('Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=8\r\n'));
  assert.match(answer, /^HTTP\/1\.1 101 /);
  assert.doesNotMatch(answer, /Sec-WebSocket-Extensions/i);

  const from = stderrCount();
  const { sock, chunks } = await rawClient();
  const ended = new Promise((resolve) => sock.once('close', resolve));
  sock.write(upgradeRequest());
  while (!Buffer.concat(chunks).includes('\r\n\r\n')) await new Promise((r) => setTimeout(r, 5));
  const head = Buffer.concat(chunks).indexOf('\r\n\r\n') + 4;
  sock.write(Buffer.from([0x81, 0x80 | 127, 0x80, 0, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 0x69, 0x6a, 0x6b, 0x6c, 0x6d]));
  await ended;
  const frames = Buffer.concat(chunks).subarray(head);
  assert.equal(frames[0], 0x88);
  assert.equal(frames.readUInt16BE(2), 1002);
  assert.deepEqual(await logBarrier(from),
    ['failed reading message: read: The WebSocket frame size was not canonical :: /*errors.errorString']);
});

test('a refused join logs one line and closes with 1000 "end"', async () => {
  const from = stderrCount();
  const c = connect();
  await c.opened;
  c.send(joinPacket('no-such-hash', 'Mallory'));
  assert.deepEqual(await c.closed, { code: 1000, reason: 'end' });
  assert.deepEqual(await logBarrier(from), ['add client failed: client validation failed: not logged in']);
  // A hash of another website is refused too, naming the website joined first.
  const from2 = stderrCount();
  const d = connect();
  await d.opened;
  d.send(joinPacket(LH.erin, 'Erin'));
  await d.closed;
  assert.deepEqual(await logBarrier(from2), [`add client failed: client validation failed: wrong website: '${SITE}' != '${OTHER}'`]);
});

test('per-message deflate is used only when the client offers it', async () => {
  const plain = await join(LH.alice, 'Alice');
  const deflate = await join(LH.bob, 'Bob', { opts: { perMessageDeflate: { threshold: 0 } } });
  await plain.next();
  assert.equal(plain.extensionsHeader, '');
  assert.match(deflate.extensionsHeader, /permessage-deflate/);
  assert.match(deflate.extensionsHeader, /server_no_context_takeover/);
  assert.match(deflate.extensionsHeader, /client_no_context_takeover/);
  // The client offered client_max_window_bits, so the server picks a small window for it.
  assert.match(deflate.extensionsHeader, /client_max_window_bits=10/);
  const sender = await join(LH.carol, 'Carol');
  await plain.next();
  await deflate.next();
  for (const size of [10, 600, 100000]) {
    const data = JSON.stringify({ text: 'abc'.repeat(size / 3) });
    sender.send(packet({ actionType: 'blob', relay: true, data }));
    for (const c of [plain, deflate]) assert.equal(JSON.parse((await c.next()).packet.data).text.length, 'abc'.repeat(size / 3).length);
  }
  // Compressed messages from the deflating client are read as well.
  deflate.send(packet({ actionType: 'from-deflate', relay: true, data: 'y'.repeat(5000) }));
  assert.equal((await plain.next()).packet.data.length, 5000);
  await leaveAll(plain, deflate, sender);
});

test('a deflating client that does not offer client_max_window_bits keeps the full window', async () => {
  const plain = await join(LH.alice, 'Alice');
  const full = await join(LH.bob, 'Bob', { opts: { perMessageDeflate: { clientMaxWindowBits: false, threshold: 0 } } });
  await plain.next();
  assert.match(full.extensionsHeader, /^permessage-deflate/);
  assert.doesNotMatch(full.extensionsHeader, /client_max_window_bits/);
  // Repeats far apart, which only a full window reaches back to.
  const data = Array.from({ length: 4000 }, (_, i) => `item-${i % 700}-${'z'.repeat(i % 13)}`).join(',');
  full.send(packet({ actionType: 'from-full', relay: true, data }));
  assert.equal((await plain.next()).packet.data, data);
  await leaveAll(plain, full);
});

test('pings amid a stream of small and large relays: every pong comes, every message arrives whole and in order', async () => {
  const plain = await join(LH.alice, 'Alice');
  const deflate = await join(LH.bob, 'Bob', { opts: { perMessageDeflate: { threshold: 0 } } });
  await plain.next();
  // A client that narrows the server's window gets frames compressed for it alone.
  const narrow = await join(LH.dave, 'Dave', { opts: { perMessageDeflate: { serverMaxWindowBits: 10 } } });
  assert.match(narrow.extensionsHeader, /server_max_window_bits=10/);
  await plain.next();
  await deflate.next();
  const sender = await join(LH.carol, 'Carol');
  for (const c of [plain, deflate, narrow]) await c.next();
  const receivers = [plain, deflate, narrow];
  const pongs = new Map(receivers.map((c) => [c, 0]));
  for (const c of receivers) c.ws.on('pong', () => pongs.set(c, pongs.get(c) + 1));
  const sizes = [5, 700, 100000, 20, 3000, 200000, 1];
  const count = 210;
  for (let i = 0; i < count; i++) {
    const data = `${i}:` + 'q'.repeat(sizes[i % sizes.length]);
    sender.send(packet({ actionType: `m${i}`, relay: true, data }));
    if (i % 3 === 0) for (const c of receivers) c.ws.ping(`p${i}`);
  }
  for (const c of receivers) {
    for (let i = 0; i < count; i++) {
      const { packet: p } = await c.next();
      assert.equal(p.actionType, `m${i}`);
      assert.equal(p.data, `${i}:` + 'q'.repeat(sizes[i % sizes.length]));
    }
  }
  // A pong answers each ping; the last one may still be on its way behind the relays.
  for (const c of receivers) {
    c.ws.ping('last');
    while (pongs.get(c) < count / 3 + 1) await new Promise((resolve) => c.ws.once('pong', resolve));
  }
  await leaveAll(plain, deflate, narrow, sender);
});

test('a reader that falls far behind for a moment is waited for, not dropped: its sender is paced by it', async () => {
  const from = stderrCount();
  const sender = await join(LH.alice, 'Alice');
  const reader = await join(LH.bob, 'Bob');
  await sender.next();
  reader.ws.pause();
  // 84 MB: more than one connection may ever hold queued, sent while the reader is paused for
  // 3 s, less than one write may take. The sends yield, so that this process (the reader too) is
  // not itself held up by them.
  const count = 120;
  const data = 'y'.repeat(700000);
  setTimeout(() => reader.ws.resume(), 3000);
  for (let i = 0; i < count; i++) {
    sender.send(packet({ actionType: `q${i}`, relay: true, data }));
    await new Promise((r) => setImmediate(r));
  }
  const got = [];
  while (got.length < count) got.push((await reader.next(15000)).packet.actionType);
  assert.deepEqual(got, got.map((_, i) => `q${i}`));
  await leaveAll(sender, reader);
  assert.deepEqual(await logBarrier(from), []);
});

test('a client that stops reading holds up nobody for long and is dropped', async () => {
  const from = stderrCount();
  const sender = await join(LH.alice, 'Alice');
  const stalled = await join(LH.bob, 'Bob');
  await sender.next();
  const reader = await join(LH.carol, 'Carol');
  await sender.next();
  await stalled.next();
  stalled.ws.pause();
  // 25 MB: more than the socket buffers hold. It goes in rounds that the reader takes in before
  // the next is sent, so only the stalled client falls behind; the sender waits for it only until
  // it counts as stalled, and its write runs out of time.
  const count = 250;
  const round = 25;
  const data = 'z'.repeat(100000);
  // The stalled client's "leave" may come in between, once it is cut off.
  const got = [];
  for (let start = 0; start < count; start += round) {
    for (let i = start; i < start + round; i++) sender.send(packet({ actionType: `p${i}`, relay: true, data }));
    while (got.length < start + round) {
      const type = (await reader.next()).packet.actionType;
      if (type !== 'leave') got.push(type);
    }
  }
  assert.deepEqual(got, got.map((_, i) => `p${i}`));
  // Every packet reached the reader while the stalled client had not read a byte. Still not
  // reading, it is cut off once its write runs out of time (the others are told), having got
  // the packets in order up to where it was cut, and nothing was logged.
  const left = await sender.next(20000);
  assert.equal(left.packet.actionType, 'leave');
  stalled.ws.resume();
  const closed = await stalled.closed;
  assert.notEqual(closed.code, 1000);
  const seen = stalled.received().map((text) => JSON.parse(text).actionType);
  assert.ok(seen.length < count, `stalled client got ${seen.length} packets`);
  assert.deepEqual(seen, seen.map((_, i) => `p${i}`));
  await leaveAll(sender, reader);
  assert.deepEqual(await logBarrier(from), []);
});

test('TLS: wss with the configured bundle and key; an unreadable bundle is the serve error', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-e2e-tls-'));
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
    '-days', '1', '-subj', '/CN=localhost'], { stdio: 'ignore' });
  const { builderPath } = makeBuilderPath([]);
  const tls = await startService({ CertBundlePath: cert, PrivateKeyPath: key }, { builderPath, mysql });
  try {
    assert.match(tls.stdout.join('\n'), /Listening on wss:\/\/0\.0\.0\.0:\d+ \.\.\./);
    // The line comes just before the port is bound (after the key files are read).
    await waitListening(tls.port);
    const ws = new WebSocket(tls.wsUrl, { rejectUnauthorized: false });
    const first = new Promise((resolve) => ws.once('message', (d) => resolve(JSON.parse(d.toString()))));
    await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
    ws.send(JSON.stringify(joinPacket(LH.alice, 'Alice')));
    assert.equal((await first).actionType, 'users');
    ws.close();
  } finally {
    await tls.stop();
  }
  const missing = path.join(dir, 'missing.pem');
  const r = await runBinary(['run'], { config: { Host: 'localhost', Port: await freePort(), CertBundlePath: missing, PrivateKeyPath: key } });
  assert.equal(r.code, 1);
  assert.match(r.stderr, new RegExp(`^Error: open ${missing}: no such file or directory$`, 'm'));
  fs.rmSync(dir, { recursive: true, force: true });
});
