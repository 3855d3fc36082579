// The MCP endpoint's connection guard and address bans, over raw TCP connections to the built
// service: the connection limit, the flood lockdown, and bans after failed links.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import tls from 'node:tls';
import { setTimeout as sleep } from 'node:timers/promises';
import { startMcpService, startMariaDb, makeBuilderPath, makeTempDir } from './harness.mjs';

const live = [];
after(async () => {
  for (const svc of live) await svc.stop();
});

// No probe of the port: the tests count every connection the endpoint accepts.
async function startMcp(config, options) {
  const svc = await startMcpService(config, { ...options, probe: false });
  live.push(svc);
  return { svc, port: Number(new URL(svc.mcpUrl).port) };
}

// One HTTP/1.1 keep-alive connection, requests answered one at a time.
class RawConn {
  constructor(sock) {
    this.sock = sock;
    this.buf = Buffer.alloc(0);
    this.wake = null;
    this.ended = false;
    this.closed = once(sock, 'close').then(() => {
      this.ended = true;
      this.wake?.();
    });
    sock.on('error', () => {});
    sock.on('data', (d) => {
      this.buf = Buffer.concat([this.buf, d]);
      this.wake?.();
    });
  }

  // Connects from `localAddress` (127.0.0.1 by default); with `retry`, until the port accepts;
  // with `ca`, over TLS.
  static async open(port, { localAddress = '127.0.0.1', retry = false, ca } = {}) {
    for (;;) {
      const sock = ca
        ? tls.connect({ port, host: '127.0.0.1', localAddress, ca })
        : net.connect({ port, host: '127.0.0.1', localAddress });
      try {
        await once(sock, ca ? 'secureConnect' : 'connect');
        return new RawConn(sock);
      } catch (e) {
        sock.destroy();
        if (!retry || e.code !== 'ECONNREFUSED') throw e;
        await sleep(20);
      }
    }
  }

  async waitFor(pred) {
    for (;;) {
      const got = pred();
      if (got) return got;
      if (this.ended) throw new Error('connection closed by the service');
      await new Promise((resolve) => (this.wake = resolve));
    }
  }

  // Sends a POST to /mcp and resolves with {status, headers, body}.
  async post(body, headers = {}) {
    const lines = [
      'POST /mcp HTTP/1.1',
      'Host: 127.0.0.1',
      'Content-Type: application/json',
      'Accept: application/json, text/event-stream',
      `Content-Length: ${Buffer.byteLength(body)}`,
      ...Object.entries(headers).map(([k, v]) => `${k}: ${v}`),
    ];
    this.sock.write(lines.join('\r\n') + '\r\n\r\n' + body);
    const head = await this.waitFor(() => {
      const end = this.buf.indexOf('\r\n\r\n');
      return end < 0 ? null : { end, text: this.buf.subarray(0, end).toString() };
    });
    const [statusLine, ...fields] = head.text.split('\r\n');
    const hdrs = {};
    for (const f of fields) {
      const colon = f.indexOf(':');
      hdrs[f.slice(0, colon).toLowerCase()] = f.slice(colon + 1).trim();
    }
    const length = Number(hdrs['content-length'] ?? 0);
    await this.waitFor(() => this.buf.length >= head.end + 4 + length);
    const bodyText = this.buf.subarray(head.end + 4, head.end + 4 + length).toString();
    this.buf = this.buf.subarray(head.end + 4 + length);
    return { status: Number(statusLine.split(' ')[1]), headers: hdrs, body: bodyText };
  }

  async rpc(method, params, sessionId, id = 1) {
    const body = JSON.stringify({ jsonrpc: '2.0', id, method, ...(params ? { params } : {}) });
    return this.post(body, sessionId ? { 'Mcp-Session-Id': sessionId } : {});
  }

  // Opens an MCP session on this connection; resolves with its id.
  async initialize() {
    const res = await this.rpc('initialize', {
      protocolVersion: '2025-06-18',
      capabilities: {},
      clientInfo: { name: 'raw-guard-client', version: '0.1' },
    });
    assert.equal(res.status, 200, res.body);
    const session = res.headers['mcp-session-id'];
    assert.ok(session);
    await this.post(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }), {
      'Mcp-Session-Id': session,
    });
    return session;
  }

  destroy() {
    this.sock.destroy();
  }
}

function escape(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

test('over the connection limit the connection quiet longest is closed', async () => {
  const { svc, port } = await startMcp({});
  const conns = [await RawConn.open(port, { retry: true })];
  for (let i = 1; i < 50; i++) conns.push(await RawConn.open(port));
  // The oldest gets only the session gate's 404, which leaves its activity at its accept; the
  // second passes the gate and becomes the most recently active.
  const refused = await conns[0].rpc('ping', null, 'no-such-session');
  assert.equal(refused.status, 404);
  await conns[1].initialize();

  const from = svc.stdout.length;
  conns.push(await RawConn.open(port));
  await conns[0].closed;
  await svc.waitForLine(
    /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d MCP connection closed: address 127\.0\.0\.1, quiet for \d+s, the endpoint serves 50 connections at once$/,
    'stdout', 10000, from);

  // The next one over the limit is the third: the second's request counted as activity.
  conns.push(await RawConn.open(port));
  await conns[2].closed;
  const res = await conns[1].rpc('ping', null, 'no-such-session');
  assert.equal(res.status, 404);
  assert.equal(conns[3].ended, false);
  for (const c of conns) c.destroy();
});

test('over TLS, requests still count as activity of the connection beneath', async () => {
  const dir = makeTempDir('tandem-e2e-guard-tls-');
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
    '-days', '2', '-subj', '/CN=localhost', '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
  const ca = fs.readFileSync(cert);
  const { svc, port } = await startMcp({ McpMaxConcurrentConnections: 2, CertBundlePath: cert, PrivateKeyPath: key });
  const first = await RawConn.open(port, { retry: true, ca });
  const second = await RawConn.open(port, { ca });
  await first.initialize(); // the first is now the more recently active

  const from = svc.stdout.length;
  const third = await RawConn.open(port, { ca });
  await second.closed;
  await svc.waitForLine(/ MCP connection closed: address 127\.0\.0\.1, quiet for \d+s, the endpoint serves 2 connections at once$/,
    'stdout', 10000, from);
  assert.equal((await first.rpc('ping', null, 'no-such-session')).status, 404);
  for (const c of [first, third]) c.destroy();
});

test('a flood of new connections shuts the port for the lockdown, then it listens again', async () => {
  const { svc, port } = await startMcp({ McpMaxNewConnectionsPerMinute: 5, McpDDoSLockdownDuration: 2 });
  const early = [await RawConn.open(port, { retry: true })];
  for (let i = 1; i < 4; i++) early.push(await RawConn.open(port));
  await early[3].initialize(); // all four are accepted

  const fifth = await RawConn.open(port);
  await fifth.closed;
  await svc.waitForLine(
    /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d MCP endpoint under attack: 5 connections within 1m0s, not listening for 2s$/);
  await assert.rejects(RawConn.open(port), { code: 'ECONNREFUSED' });
  // Connections accepted before the lockdown are still served.
  await early[0].initialize();

  await svc.waitForLine(new RegExp(`^${'\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d'} MCP lockdown over: listening again on ${escape(`0.0.0.0:${port}`)}$`));
  // The line comes just before the port is bound again.
  const again = await RawConn.open(port, { retry: true });
  await again.initialize();
  for (const c of [...early, again]) c.destroy();
});

test('failed links ban the address: its connections without a project close, new ones are dropped', async (t) => {
  const mysql = await startMariaDb();
  t.after(() => mysql.close());
  await mysql.addLogin('guard-good-hash', 'guard.example.com');
  const { builderPath } = makeBuilderPath(['guard.example.com']);
  const { svc, port } = await startMcp({}, { builderPath, mysql });

  // Every connection of this test comes from its own loopback address.
  const address = '127.0.0.3';
  const kept = await RawConn.open(port, { localAddress: address, retry: true });
  const keptSession = await kept.initialize();
  const tools = JSON.parse((await kept.rpc('tools/list', {}, keptSession, 2)).body);
  if (!tools.result?.tools?.some((tool) => tool.name === 'project.open')) {
    kept.destroy();
    t.skip('project.open is not registered in this build');
    return;
  }
  const open = (conn, session, link, id) =>
    conn.rpc('tools/call', { name: 'project.open', arguments: { loginHashOrSharedLink: link } }, session, id);
  const opened = JSON.parse((await open(kept, keptSession, 'guard-good-hash', 3)).body);
  assert.equal(opened.result.isError ?? false, false, JSON.stringify(opened));

  const guesser = await RawConn.open(port, { localAddress: address });
  const session = await guesser.initialize();
  const stamp = String.raw`\d{4}-\d\d-\d\d \d\d:\d\d:\d\d`;
  for (let i = 1; i <= 4; i++) {
    const res = JSON.parse((await open(guesser, session, `no-such-hash-${i}`, 10 + i)).body);
    assert.equal(res.result.isError, true);
    await svc.waitForLine(new RegExp(`^${stamp} MCP project.open failed: address 127\\.0\\.0\\.3, ${i} of 5 attempts$`));
  }
  // The fifth bans the address; the answer is lost with the connection.
  await assert.rejects(open(guesser, session, 'no-such-hash-5', 15), /closed by the service/);
  await svc.waitForLine(new RegExp(
    `^${stamp} MCP address banned: 127\\.0\\.0\\.3, after 5 failed attempts to open a project, for 1h0m0s$`));
  await svc.waitForLine(new RegExp(
    `^${stamp} MCP connections closed: 1 of address 127\\.0\\.0\\.3, 1 with a project open were kept$`));
  assert.equal(kept.ended, false);

  // New connections of the banned address are closed right after the accept.
  const from = svc.stdout.length;
  const dropped = await RawConn.open(port, { localAddress: address });
  await dropped.closed;
  await svc.waitForLine(new RegExp(
    `^${stamp} MCP connection dropped: address 127\\.0\\.0\\.3 is banned for another 1h0m0s$`), 'stdout', 10000, from);
  // Other addresses are served.
  const other = await RawConn.open(port);
  await other.initialize();

  // A failure while banned extends the ban and closes the connection that carried it.
  await assert.rejects(open(kept, keptSession, 'no-such-hash-6', 16), /closed by the service/);
  await svc.waitForLine(new RegExp(
    `^${stamp} MCP address ban extended: 127\\.0\\.0\\.3, after 1 of 3 failed attempts while banned, for 1h0m0s$`));
  await svc.waitForLine(new RegExp(
    `^${stamp} MCP connection closed: 127\\.0\\.0\\.3, its attempt failed while its address was banned$`));
  other.destroy();
});
