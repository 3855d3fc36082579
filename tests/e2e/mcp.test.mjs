// The MCP endpoint of the built service: identity, bearer token, session gate, body limit and
// paths, with the official SDK client and raw HTTP where the client hides the answer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { startMcpService } from './harness.mjs';
import { connectMcp } from './mcp_client.mjs';

const TOKEN = 'e2e-token-7f3a91c2';
const SESSION_TIMEOUT = 5;
const STAMP = String.raw`\d{4}-\d\d-\d\d \d\d:\d\d:\d\d`;
const UNAUTHORIZED_BODY =
  '{"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"unauthorized: a valid bearer token is required"}}\n';
const ACCEPT = 'application/json, text/event-stream';
// The tools that exist so far, in catalogue order.
const EXPECTED_TOOLS = ['project.open', 'project.close', 'pages.list', 'pages.create', 'pages.delete', 'pages.update',
  'elements.search', 'elements.create', 'elements.update', 'elements.delete', 'media.search', 'media.get', 'media.put',
  'media.download', 'media.delete', 'layouts.list', 'layouts.brief', 'layouts.apply', 'theme.set', 'sections.fill',
  'templates.list', 'templates.apply', 'templates.show'];

let svc;

function rpc(method, id = 1, params) {
  return JSON.stringify({ jsonrpc: '2.0', id, method, ...(params ? { params } : {}) });
}

function post(url, body, headers = {}) {
  return fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Accept: ACCEPT, ...headers },
    body,
  });
}

const initializeBody = rpc('initialize', 1, {
  protocolVersion: '2025-06-18',
  capabilities: {},
  clientInfo: { name: 'raw-client', version: '0.1' },
});

before(async () => {
  // MaxMediaFileDownloadSize 1 keeps the body limit at its floor of 32 MiB.
  svc = await startMcpService({ McpToken: TOKEN, McpSessionTimeout: SESSION_TIMEOUT, MaxMediaFileDownloadSize: 1 });
});

after(async () => {
  if (svc) await svc.stop();
});

test('the SDK client initializes and sees the server identity and the tool list', async () => {
  const client = await connectMcp(svc.mcpUrl, { token: TOKEN });
  const version = client.getServerVersion();
  assert.equal(version.name, 'Zedudiv Erudedu Vazevirozevov AZU');
  assert.equal(version.version, '1.1.12');
  const instructions = client.getInstructions();
  assert.ok(instructions.startsWith('A new website is only the blank canvas: header, body and footer.'), instructions);
  assert.ok(instructions.includes('templates.apply does not show the template.'));
  const caps = client.getServerCapabilities();
  assert.equal(caps.tools?.listChanged, true);
  assert.ok(caps.resources);
  assert.notEqual(caps.resources.subscribe, true);
  assert.notEqual(caps.resources.listChanged, true);

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), EXPECTED_TOOLS);
  const [open, close] = tools;
  assert.deepEqual(Object.keys(open.inputSchema.properties), ['loginHashOrSharedLink', 'collaboratorName']);
  assert.deepEqual(open.inputSchema.required, ['loginHashOrSharedLink']);
  assert.ok(!open.description.startsWith('Pass `loginHashOrSharedLink`'));
  assert.deepEqual(close.inputSchema.required, []);
  assert.ok(close.description.startsWith('Pass `loginHashOrSharedLink` when you have the shared link.'));
  assert.deepEqual(close.annotations,
    { readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: false });
  await client.ping();
  await svc.waitForLine(
    new RegExp(`^${STAMP} MCP client initialize: name=e2e-client version=1\\.0\\.0 protocol=\\S+ elicitation=false capabilities=\\{.*\\}$`),
  );
  await client.close();
});

test('a missing, malformed or wrong token gets 401 and one log line without the token', async () => {
  const refused = [null, 'Bearer wrong-token-7f3a91c2', 'Bearer', `Bearer ${TOKEN} extra`, `Basic ${TOKEN}`, TOKEN];
  const before = svc.stdout.length;
  for (const auth of refused) {
    const res = await post(svc.mcpUrl, initializeBody, auth ? { Authorization: auth } : {});
    assert.equal(res.status, 401, String(auth));
    assert.equal(res.headers.get('www-authenticate'), 'Bearer realm="builder-tandem"');
    assert.equal(res.headers.get('content-type'), 'application/json');
    assert.equal(await res.text(), UNAUTHORIZED_BODY);
  }
  const ok = await post(svc.mcpUrl, initializeBody, { Authorization: `bearer ${TOKEN}` });
  assert.equal(ok.status, 200);
  assert.ok(ok.headers.get('mcp-session-id'));
  await ok.text();

  const rejected = new RegExp(`^${STAMP} MCP request rejected: unauthorized POST /mcp from 127\\.0\\.0\\.1:\\d+$`);
  await svc.waitForLine(rejected, 'stdout', 5000, before + refused.length - 1);
  const lines = svc.stdout.slice(before).filter((l) => l.includes('MCP request rejected'));
  assert.equal(lines.length, refused.length);
  for (const l of lines) assert.match(l, rejected);
  assert.ok(!svc.stdout.some((l) => l.includes(TOKEN)), 'the token is never logged');
});

test('a refused request without a body leaves its connection open for the next one', async () => {
  const url = new URL(svc.mcpUrl);
  const socket = net.connect(Number(url.port), url.hostname);
  let received = '';
  socket.on('data', (d) => { received += d; });
  const ended = new Promise((resolve) => socket.on('close', resolve));
  const get = `GET /mcp HTTP/1.1\r\nHost: ${url.host}\r\nAuthorization: Bearer wrong\r\nAccept: text/event-stream\r\n\r\n`;
  const answers = () => received.split('HTTP/1.1 401 ').length - 1;
  socket.write(get);
  for (let i = 0; i < 100 && answers() < 1; i++) await sleep(20);
  socket.write(get);
  for (let i = 0; i < 100 && answers() < 2; i++) await sleep(20);
  assert.equal(answers(), 2, received);
  assert.ok(!/connection: close/i.test(received), received);
  socket.end();
  await ended;
});

test('a session idle for the time-out gets 404 with -32002 until the client initializes again', async () => {
  const client = await connectMcp(svc.mcpUrl, { token: TOKEN });
  const transport = client.transport;
  const sessionId = transport.sessionId;
  assert.ok(sessionId);
  const headers = { Authorization: `Bearer ${TOKEN}`, 'Mcp-Session-Id': sessionId, 'Mcp-Protocol-Version': '2025-06-18' };
  const active = await post(svc.mcpUrl, rpc('tools/list', 7), headers);
  assert.equal(active.status, 200);
  await active.text();

  await sleep((SESSION_TIMEOUT + 1) * 1000);
  for (let i = 0; i < 2; i++) {
    const res = await post(svc.mcpUrl, rpc('tools/list', 8 + i), headers);
    assert.equal(res.status, 404);
    assert.equal(res.headers.get('content-type'), 'application/json');
    const body = await res.json();
    assert.deepEqual(body, {
      jsonrpc: '2.0',
      id: null,
      error: {
        code: -32002,
        message:
          'MCP session does not exist any more: this service closes a session that is idle for 5s. ' +
          'Reconnect (send a new initialize request) and open the project again.',
      },
    });
  }
  // An id the gate never saw gets the same answer unless the request may be an initialize.
  const unknown = await post(svc.mcpUrl, rpc('ping', 3), { ...headers, 'Mcp-Session-Id': 'never-seen' });
  assert.equal(unknown.status, 404);
  assert.equal((await unknown.json()).error.code, -32002);

  await client.close().catch(() => {});
  const again = await connectMcp(svc.mcpUrl, { token: TOKEN });
  assert.deepEqual((await again.listTools()).tools.map((t) => t.name), EXPECTED_TOOLS);
  await again.close();
});

test('a body over the limit gets 400 from the transport and the connection closes', async () => {
  const limit = 32 << 20;
  const prefix = '{"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":"';
  const suffix = '"}}';
  const body = prefix + 'x'.repeat(limit + 1 - prefix.length - suffix.length) + suffix;
  assert.equal(Buffer.byteLength(body), limit + 1);
  const res = await post(svc.mcpUrl, body, { Authorization: `Bearer ${TOKEN}` });
  assert.equal(res.status, 400);
  assert.equal(res.headers.get('connection'), 'close');
  const answer = await res.json();
  assert.equal(answer.error.code, -32700);
  assert.equal(answer.error.message, 'read request body error: http: request body too large');
});

test('only /mcp is served; other paths get the plain 404', async () => {
  const base = new URL(svc.mcpUrl);
  for (const p of ['/', '/mcp/', '/mcp%2F', '/other', '/mcpx', '/MCP', '/m%zzp']) {
    for (const method of ['GET', 'POST']) {
      const res = await fetch(new URL(p, base), { method, body: method === 'POST' ? initializeBody : undefined });
      assert.equal(res.status, 404, `${method} ${p}`);
      assert.equal(res.headers.get('content-type'), 'text/plain; charset=utf-8');
      assert.equal(await res.text(), '404 page not found\n');
    }
  }
  // The path is read with its escapes decoded: this is the endpoint, which asks for the token.
  const escaped = await fetch(new URL('/m%63p', base), { method: 'POST', body: initializeBody });
  assert.equal(escaped.status, 401);
  // A target that is no absolute path names nothing, whatever it decodes to.
  const socket = net.connect(Number(base.port), base.hostname);
  let raw = '';
  socket.on('data', (d) => { raw += d; });
  const closed = new Promise((resolve, reject) => { socket.on('close', resolve); socket.on('error', reject); });
  socket.write('POST %2Fmcp HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
  await closed;
  assert.match(raw, /^HTTP\/1\.1 404 /);
});

test('without a token every request passes, and a stop closes the endpoint', async () => {
  const open = await startMcpService({});
  try {
    await open.waitForLine(/^MCP endpoint requires no authorization: no token is configured$/);
    const client = await connectMcp(open.mcpUrl);
    assert.deepEqual((await client.listTools()).tools.map((t) => t.name), EXPECTED_TOOLS);
    await client.close();
  } finally {
    assert.equal(await open.stop('SIGTERM'), 0);
  }
  const stopLines = open.stdout.filter((l) => /^Shutting down (service|MCP service)\.\.\.$/.test(l) || l === 'Done.');
  assert.deepEqual(stopLines, ['Shutting down service...', 'Shutting down MCP service...', 'Done.']);
  assert.ok(!svc.stdout.some((l) => l.includes('MCP endpoint requires no authorization')));
});

test('with a certificate and key the endpoint speaks HTTPS', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-e2e-tls-'));
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
    '-days', '2', '-subj', '/CN=localhost', '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
  const tls = await startMcpService({ McpToken: TOKEN, CertBundlePath: cert, PrivateKeyPath: key });
  try {
    const port = Number(new URL(tls.mcpUrl).port);
    assert.ok(tls.stdout.includes(`MCP listening on https://0.0.0.0:${port}/mcp ...`));
    const answer = await new Promise((resolve, reject) => {
      const req = https.request({ host: '127.0.0.1', port, path: '/mcp', method: 'POST', ca: fs.readFileSync(cert),
        headers: { 'Content-Type': 'application/json', Accept: ACCEPT, Authorization: `Bearer ${TOKEN}` } }, (res) => {
        let body = '';
        res.on('data', (c) => (body += c));
        res.on('end', () => resolve({ status: res.statusCode, body }));
      });
      req.on('error', reject);
      req.end(initializeBody);
    });
    assert.equal(answer.status, 200);
    assert.equal(JSON.parse(answer.body).result.serverInfo.name, 'Zedudiv Erudedu Vazevirozevov AZU');

    // Plain HTTP on the TLS port gets the short refusal instead of a TLS alert.
    const plain = await fetch(`http://127.0.0.1:${port}/mcp`).then((r) => r.status, (e) => e);
    assert.equal(plain, 400);
  } finally {
    await tls.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
