// media.download through the SDK client: addresses of this machine and of the networks around it
// are refused before anything is fetched, and nothing reaches the media library.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { startMariaDb, makeBuilderPath, startMcpService } from './harness.mjs';
import { connectMcp, callTool } from './mcp_client.mjs';

const SITE = 'site-d.test';
const HASH = 'd1c3f5e7b2d4c6a8';
const PUBLIC_ONLY = 'this service downloads only from the public internet';

let mysql;
let svc;
let site;
let local;        // an HTTP server on loopback that must never be asked
let localHits = 0;

const connect = () => connectMcp(svc.mcpUrl, { name: 'e2e-download' });

async function download(client, url, name = 'logo.png') {
  const { text, isError } = await callTool(client, 'media.download',
    { loginHashOrSharedLink: HASH, saveAsFileName: name, downloadFromUrl: url });
  return { text, isError };
}

function galleryEntries() {
  const gallery = path.join(site, 'gallery');
  return fs.existsSync(gallery) ? fs.readdirSync(gallery) : [];
}

before(async () => {
  local = http.createServer((req, res) => {
    localHits += 1;
    res.writeHead(200, { 'Content-Type': 'image/png' });
    res.end('PNG');
  });
  await new Promise((resolve) => local.listen(0, '127.0.0.1', resolve));
  mysql = await startMariaDb();
  await mysql.addLogin(HASH, SITE, SITE);
  const made = makeBuilderPath([SITE]);
  site = made.siteDir(SITE);
  svc = await startMcpService({}, { builderPath: made.builderPath, mysql });
});

after(async () => {
  if (svc) await svc.stop();
  if (mysql) await mysql.close();
  local?.close();
});

test('media.download lists its arguments and hints', async () => {
  const client = await connect();
  const { tools } = await client.listTools();
  const tool = tools.find((t) => t.name === 'media.download');
  assert.ok(tool, 'media.download is listed');
  assert.deepEqual(Object.keys(tool.inputSchema.properties),
    ['saveAsFileName', 'downloadFromUrl', 'title', 'description', 'tags', 'loginHashOrSharedLink', 'collaboratorName']);
  assert.deepEqual(tool.inputSchema.required, ['saveAsFileName', 'downloadFromUrl']);
  assert.deepEqual(tool.annotations, { readOnlyHint: false, destructiveHint: true, idempotentHint: false, openWorldHint: true });
  assert.match(tool.description, /refuses this session the tool for 30 seconds/);
  assert.match(tool.description, /A session may download 180 files within a minute/);
  await client.close();
});

test('addresses and hosts of this machine and the networks around it are refused, nothing written', async () => {
  const client = await connect();
  const port = local.address().port;
  const addressRefusal = (host) =>
    `argument 'downloadFromUrl' names '${host}', an address of this machine or of a network around it: ${PUBLIC_ONLY}`;
  const hostRefusal = (host) =>
    `argument 'downloadFromUrl' names '${host}', a host of this machine or of a network around it: ${PUBLIC_ONLY}`;
  const cases = [
    [`http://127.0.0.1:${port}/a.png`, addressRefusal('127.0.0.1')],
    [`http://[::1]:${port}/a.png`, addressRefusal('::1')],
    ['http://10.1.2.3/a.png', addressRefusal('10.1.2.3')],
    ['http://169.254.169.254/latest/meta-data', addressRefusal('169.254.169.254')],
    ['http://100.64.0.1/a.png', addressRefusal('100.64.0.1')],
    ['http://[::ffff:192.168.0.1]/a.png', addressRefusal('::ffff:192.168.0.1')],
    [`http://localhost.:${port}/a.png`, hostRefusal('localhost.')],
    ['http://printer.local/a.png', hostRefusal('printer.local')],
    ['http://router.home.arpa/a.png', hostRefusal('router.home.arpa')],
    ['http://intranet/a.png', hostRefusal('intranet')],
    [`http://2130706433:${port}/a.png`, hostRefusal('2130706433')],
    ['ftp://files.example.com/a.png',
      "argument 'downloadFromUrl' must be an http or an https URL, and 'ftp://files.example.com/a.png' is of the scheme 'ftp'"],
    ['files.example.com/a.png',
      "argument 'downloadFromUrl' must be an http or an https URL, and 'files.example.com/a.png' names no scheme of its own"],
  ];
  for (const [url, refusal] of cases) {
    const r = await download(client, url);
    assert.equal(r.isError, true, url);
    assert.equal(r.text, refusal, url);
  }
  // Numeric forms that are no IP literal resolve through the system and are refused at the dial.
  for (const host of ['0177.0.0.1', '127.1', '0x7f.0.0.1']) {
    const url = `http://${host}:${port}/a.png`;
    const r = await download(client, url);
    assert.equal(r.isError, true, url);
    assert.equal(r.text, `failed downloading media: failed downloading '${url}': Get "${url}": host '${host}' ` +
      `resolves to addresses of this machine or of a network around it only: ${PUBLIC_ONLY}`);
  }
  await svc.waitForLine(/MCP client download failed: site-d\.test \(from 'http:\/\/0x7f\.0\.0\.1:\d+\/a\.png': /);
  assert.equal(localHits, 0, 'the loopback server was never asked');
  assert.deepEqual(galleryEntries(), []);
  await client.close();
});

test('a password in the URL is masked in the refusal', async () => {
  const client = await connect();
  const r = await download(client, 'ftp://agent:hunter2@files.example.com/a.png');
  assert.equal(r.isError, true);
  assert.ok(r.text.includes("'ftp://agent:xxxxx@files.example.com/a.png'"), r.text);
  assert.ok(!r.text.includes('hunter2'));
  await client.close();
});
