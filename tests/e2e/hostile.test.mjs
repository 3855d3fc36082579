// Hostile framing on both ports of the built service, over raw TCP on loopback: header fields
// longer than the parser keeps, chunk-size lines without end, bodies sent without the token,
// session ids that no session has, and pages of other hosts (Origin) without a token.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import { startMcpService } from './harness.mjs';
import { connectBuilder, waitListening } from './builder_client.mjs';

const live = [];
after(async () => {
  for (const svc of live) await svc.stop();
});

async function start(config = {}) {
  const svc = await startMcpService(config);
  live.push(svc);
  await waitListening(svc.port);
  return { svc, mcpPort: Number(new URL(svc.mcpUrl).port) };
}

// Kilobytes of resident memory of the service.
function rssKb(svc) {
  const status = fs.readFileSync(`/proc/${svc.proc.pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

// Sends `head` on a new connection and, with `body`, that byte over and over after it; resolves
// once the service closed the connection with what it sent and how many body bytes went out.
async function exchange(port, head, { body = null } = {}) {
  const sock = net.connect({ port, host: '127.0.0.1' });
  await once(sock, 'connect');
  let got = Buffer.alloc(0);
  sock.on('data', (d) => { got = Buffer.concat([got, d]); });
  sock.on('error', () => {});
  const closed = new Promise((resolve) => sock.on('close', resolve));
  sock.write(head);
  let sent = 0;
  if (body) {
    // The body in pieces until the service stops taking them.
    const piece = Buffer.alloc(1 << 16, body);
    let gone = false;
    closed.then(() => { gone = true; });
    while (!gone && sent < 64 << 20) {
      const drained = sock.write(piece);
      sent += piece.length;
      if (!drained) await Promise.race([once(sock, 'drain').catch(() => {}), closed]);
    }
  }
  await closed;
  return { text: got.toString('latin1'), sent };
}

function statusOf(text) {
  return Number(/^HTTP\/1\.1 (\d{3})/.exec(text)?.[1]);
}

// An ordinary initialize on a fresh connection: the service still serves.
async function initializeStatus(port, headers = {}) {
  const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'hostile', version: '1' } } });
  const head = ['POST /mcp HTTP/1.1', 'Host: 127.0.0.1', 'Content-Type: application/json',
    'Accept: application/json, text/event-stream', 'Connection: close', `Content-Length: ${body.length}`,
    ...Object.entries(headers).map(([k, v]) => `${k}: ${v}`)].join('\r\n');
  const { text } = await exchange(port, `${head}\r\n\r\n${body}`);
  return statusOf(text);
}

test('a header field longer than the parser keeps is refused and the service goes on', async () => {
  const { svc, mcpPort } = await start();
  const pad = 'a'.repeat(66000);
  for (const [name, value] of [['X-Pad', pad], [`X-${pad}`, '1']]) {
    const mcp = await exchange(mcpPort, `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n${name}: ${value}\r\nContent-Length: 2\r\n\r\n{}`);
    assert.equal(statusOf(mcp.text), 431, `MCP port, ${name.length}-byte name`);
    const ws = await exchange(svc.port, `GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n${name}: ${value}\r\nUpgrade: websocket\r\n` +
      'Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n');
    assert.equal(statusOf(ws.text), 400, `WebSocket port, ${name.length}-byte name`);
  }
  // A field just inside the bound is kept.
  assert.equal(await initializeStatus(mcpPort, { 'X-Pad': 'b'.repeat(65533) }), 200);
  const builder = connectBuilder(svc.wsUrl);
  await builder.opened;
  builder.ws.close();
  assert.equal(svc.proc.exitCode, null);
});

test('a chunk-size line without end is cut off on both ports', async () => {
  const { svc, mcpPort } = await start();
  const before = rssKb(svc);
  const heads = [
    [mcpPort, 'POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1;ext='],
    [svc.port, 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1;ext='],
  ];
  for (const [port, head] of heads) {
    const { sent } = await exchange(port, head, { body: 'x' });
    // The connection ends once the read buffer is full, far before the 64 MiB on offer.
    assert.ok(sent < 16 << 20, `port ${port} took ${sent} bytes of one chunk-size line`);
  }
  assert.ok(rssKb(svc) - before < 32 * 1024, `resident memory grew from ${before} to ${rssKb(svc)} kB`);
  assert.equal(await initializeStatus(mcpPort), 200);
});

// Under a sanitizer freed memory waits in quarantine or is shadowed, so resident memory shows no
// reuse (scripts/sanitize sets ASAN_OPTIONS; a thread-sanitizer run sets TSAN_OPTIONS).
const quarantine = process.env.ASAN_OPTIONS || process.env.TSAN_OPTIONS
  ? 'a sanitizer keeps freed memory from being reused at once' : false;

test('upgraded connections that never join keep nothing of their large upgrade requests', { skip: quarantine }, async () => {
  const { svc } = await start();
  // Each upgrade carries about 900 kB of header fields and a 512 kB body.
  const pads = Array.from({ length: 15 }, (_, i) => `X-Pad-${i}: ${'p'.repeat(60000)}\r\n`).join('');
  const body = 'b'.repeat(512 * 1024);
  const head = `GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
    `Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n${pads}Content-Length: ${body.length}\r\n\r\n`;
  const socks = [];
  async function upgrade(count) {
    for (let i = 0; i < count; ++i) {
      const sock = net.connect({ port: svc.port, host: '127.0.0.1' });
      await once(sock, 'connect');
      sock.on('error', () => {});
      let got = '';
      const answered = new Promise((resolve) => sock.on('data', (d) => {
        got += d.toString('latin1');
        if (got.includes('\r\n\r\n')) resolve();
      }));
      sock.write(head + body);
      await answered;
      assert.match(got, /^HTTP\/1\.1 101 /);
      socks.push(sock);
    }
  }
  // The first ones leave the heap as large as one request's reading needs; those after them
  // reuse it, where each kept its request (some 2.4 MB) before.
  await upgrade(16);
  const before = rssKb(svc);
  await upgrade(40);
  const grown = rssKb(svc) - before;
  for (const sock of socks) sock.destroy();
  assert.ok(grown < 16 * 1024, `resident memory grew by ${grown} kB for 40 more idle connections`);
});

test('with a token, a request without it is answered 401 before its body is read', async () => {
  const { svc, mcpPort } = await start({ McpToken: 'secret-token' });
  const from = svc.stdout.length;
  // Only the header is sent: the answer comes without a byte of the 30 MB announced.
  const { text } = await exchange(mcpPort,
    'POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 31457280\r\n\r\n');
  assert.equal(statusOf(text), 401);
  assert.match(text, /\r\nWww-Authenticate: Bearer realm="builder-tandem"\r\n/i);
  assert.match(text, /unauthorized: a valid bearer token is required/);
  await svc.waitForLine(/ MCP request rejected: unauthorized POST \/mcp from 127\.0\.0\.1:\d+$/, 'stdout', 10000, from);
  // A body sent anyway is not taken in whole.
  const pushed = await exchange(mcpPort,
    'POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 67108864\r\n\r\n', { body: '{' });
  assert.equal(statusOf(pushed.text), 401);
  assert.ok(pushed.sent < 32 << 20, `took ${pushed.sent} bytes of an unauthorised body`);
  assert.equal(await initializeStatus(mcpPort, { Authorization: 'Bearer secret-token' }), 200);
});

test('session ids that no session can have are refused before the tracker', async () => {
  const { mcpPort } = await start();
  const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'hostile', version: '1' } } });
  const post = async (id) => {
    const head = ['POST /mcp HTTP/1.1', 'Host: 127.0.0.1', 'Content-Type: application/json',
      'Accept: application/json, text/event-stream', 'Connection: close', `Content-Length: ${body.length}`,
      `Mcp-Session-Id: ${id}`].join('\r\n');
    const { text } = await exchange(mcpPort, `${head}\r\n\r\n${body}`);
    return { status: statusOf(text), text };
  };
  for (const id of ['s'.repeat(129), 's'.repeat(60000), 'with blank', 'caf\u00e9']) {
    const { status, text } = await post(id);
    assert.equal(status, 404, `${id.length}-byte id`);
    assert.match(text, /"code":-32002/);
  }
  // An unknown id of visible ASCII up to 128 bytes passes with its initialize, as before.
  assert.equal((await post('~'.repeat(128))).status, 200);
});

test('without a token, a request from a page of another host is refused with 403', async () => {
  const { svc, mcpPort } = await start({ Host: 'builder.example.org' });
  for (const origin of ['http://evil.example', 'null', 'https://localhost.evil.example:8443', 'http://builder.example.org.evil.example']) {
    assert.equal(await initializeStatus(mcpPort, { Origin: origin }), 403, origin);
  }
  for (const origin of ['http://localhost:3000', 'http://127.0.0.1', 'http://[::1]:8080', `https://${svc.config.Host}`]) {
    assert.equal(await initializeStatus(mcpPort, { Origin: origin }), 200, origin);
  }
  // With a token, Origin plays no part: the page cannot send the token.
  const { mcpPort: tokenPort } = await start({ McpToken: 'secret-token', Host: 'builder.example.org' });
  assert.equal(await initializeStatus(tokenPort, { Origin: 'http://evil.example', Authorization: 'Bearer secret-token' }), 200);
});
