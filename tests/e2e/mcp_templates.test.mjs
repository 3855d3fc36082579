// Template drafts end to end: a held website gets no packet of the MCP side while builder relays
// still pass, another website gets them; the hold survives a restart.
//
// The service keeps its drafts beside the executable it runs from, so it runs here from a copy
// of the binary in a temp folder: nothing is written beside the build.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const built = path.resolve(process.env.TANDEM_BINARY || path.join(here, '..', '..', 'build', 'builder-tandem-linux'));
const binDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-e2e-tplbin-'));
process.on('exit', () => fs.rmSync(binDir, { recursive: true, force: true }));
fs.copyFileSync(built, path.join(binDir, 'builder-tandem-linux'));
fs.chmodSync(path.join(binDir, 'builder-tandem-linux'), 0o755);
process.env.TANDEM_BINARY = path.join(binDir, 'builder-tandem-linux');
const draftDir = path.join(binDir, 'template-drafts');

const { startMariaDb, makeBuilderPath, startService } = await import('./harness.mjs');
const { connectBuilder, makePacket, waitListening } = await import('./builder_client.mjs');

const HELD = 'held.test';
const FREE = 'free.test';
const HASH = { [HELD]: 'aaaa1111bbbb2222', [FREE]: 'cccc3333dddd4444' };
const BUILDER_HASH = { [HELD]: 'lh-held-builder', [FREE]: 'lh-free-builder' };

let mysql;
let site;
let svc;

async function start() {
  svc = await startService({ McpPort: true }, { builderPath: site.builderPath, mysql });
  await svc.waitForLine(/^MCP listening on /);
  await waitListening(Number(new URL(svc.mcpUrl).port));
}

async function joinBuilder(domain, name) {
  const b = connectBuilder(svc.wsUrl);
  await b.opened;
  b.send(makePacket(domain, { lh: BUILDER_HASH[domain], actionType: 'join',
    data: JSON.stringify({ id: '0', name, color: '#FFFFFF', isAdmin: false }) }));
  const users = await b.next();
  assert.equal(users.packet.actionType, 'users');
  return b;
}

async function connectMcp() {
  const client = new Client({ name: 'e2e-templates', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(svc.mcpUrl)));
  return client;
}

async function callTool(client, name, args = {}) {
  const r = await client.callTool({ name, arguments: args });
  return { text: r.content?.[0]?.text, isError: Boolean(r.isError), structured: r.structuredContent };
}

before(async () => {
  mysql = await startMariaDb();
  for (const d of [HELD, FREE]) {
    await mysql.addLogin(HASH[d], d);
    await mysql.addLogin(BUILDER_HASH[d], d);
  }
  site = makeBuilderPath([HELD, FREE]);
  fs.mkdirSync(draftDir, { recursive: true });
  fs.writeFileSync(path.join(draftDir, `${HELD}.json`), '{}');
  await start();
});

after(async () => {
  if (svc) await svc.stop();
  if (mysql) await mysql.close();
});

// Opens a project and waits for the builders that must see the AI's join; every other builder
// must get nothing from it, which a relay marker sent after it proves.
async function checkGate() {
  const held = await joinBuilder(HELD, 'Held watcher');
  const heldPeer = await joinBuilder(HELD, 'Held peer');
  assert.equal((await held.next()).packet.actionType, 'join');  // the peer's own arrival
  const free = await joinBuilder(FREE, 'Free watcher');

  const mcp = await connectMcp();
  const openedHeld = await callTool(mcp, 'project.open', { loginHashOrSharedLink: HASH[HELD], collaboratorName: 'Gate' });
  assert.equal(openedHeld.isError, false, openedHeld.text);
  const openedFree = await callTool(mcp, 'project.open', { loginHashOrSharedLink: HASH[FREE], collaboratorName: 'Gate' });
  assert.equal(openedFree.isError, false, openedFree.text);

  const joined = await free.next();
  assert.equal(joined.packet.actionType, 'join');
  assert.equal(JSON.parse(joined.packet.data).name, '(AI) Gate');

  // Builder-to-builder relays are not held back.
  heldPeer.send(makePacket(HELD, { actionType: 'marker', relay: true }));
  const seen = await held.next();
  assert.equal(seen.packet.actionType, 'marker', `first packet on the held website: ${seen.text}`);

  await mcp.close();
  for (const b of [held, heldPeer, free]) b.ws.close();
}

test('a held website gets no packet of the MCP side, another website does', async () => {
  await checkGate();
});

test('the hold survives a restart', async () => {
  await svc.stop();
  await start();
  assert.ok(fs.existsSync(path.join(draftDir, `${HELD}.json`)));
  await checkGate();
});
