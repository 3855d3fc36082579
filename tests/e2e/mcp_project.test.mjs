// project.open and project.close through the SDK client, watched by a builder client on the
// website: the AI collaborator's "join" and "leave", shared names, bad links and idle removal.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { startMariaDb, makeBuilderPath, startMcpService } from './harness.mjs';
import { connectMcp, callTool } from './mcp_client.mjs';
import { joinBuilder } from './builder_client.mjs';

const SITE = 'site-a.test';
const OTHER = 'site-b.test';
const HASH = 'a1c3f5e7b2d4c6a8';
const OTHER_HASH = 'b2d4c6a8a1c3f5e7';
const BUILDER_HASH = 'lh-builder-0001';
const SESSION_TIMEOUT = 5;
const NO_HASH = "required argument 'loginHashOrSharedLink' is missing or contains no login hash";
const RANDOM_NAME = /^\(AI\) [A-Z][a-z]+ [A-Z][a-z]+$/;

let mysql;
let svc;
let builder;

const connect = () => connectMcp(svc.mcpUrl, { name: 'e2e-project' });

// The next packet of the builder client, which must be a "join" or "leave" of an AI collaborator.
async function nextPresence(kind, timeoutMs = 10000) {
  const { packet: p } = await builder.next(timeoutMs);
  assert.equal(p.actionType, kind, JSON.stringify(p));
  assert.equal(p.domain, SITE);
  assert.equal(p.lh, '');
  const data = JSON.parse(p.data);
  assert.equal(data.isAi, true);
  assert.match(data.name, /^\(AI\)/);
  return data;
}

before(async () => {
  mysql = await startMariaDb();
  await mysql.addLogin(HASH, SITE, 'base-a.test');
  await mysql.addLogin(OTHER_HASH, OTHER, OTHER);
  await mysql.addLogin(BUILDER_HASH, SITE, SITE);
  const { builderPath } = makeBuilderPath([SITE, OTHER]);
  svc = await startMcpService({ McpSessionTimeout: SESSION_TIMEOUT }, { builderPath, mysql });
  builder = await joinBuilder(svc.wsUrl, SITE, BUILDER_HASH);
});

after(async () => {
  builder?.ws.close();
  if (svc) await svc.stop();
  if (mysql) await mysql.close();
});

test('project.open by plain hash: the builder sees the AI join, and its leave on project.close', async () => {
  const client = await connect();
  const opened = await callTool(client, 'project.open', { loginHashOrSharedLink: HASH, collaboratorName: 'Bob' });
  assert.equal(opened.isError, false, opened.text);
  assert.equal(opened.text, `Opened project '${SITE}' as '(AI) Bob'`);
  assert.deepEqual(opened.structured, { domain: SITE, baseDomain: 'base-a.test', collaboratorName: '(AI) Bob' });
  const joined = await nextPresence('join');
  assert.equal(joined.name, '(AI) Bob');
  await svc.waitForLine(new RegExp(`^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d MCP client opened project: ${SITE.replace('.', '\\.')}$`));

  const closed = await callTool(client, 'project.close');
  assert.equal(closed.isError, false);
  assert.equal(closed.text, `Closed project '${SITE}'`);
  assert.deepEqual(closed.structured, { domain: SITE });
  assert.deepEqual(await nextPresence('leave'), joined);
  await client.close();
});

test('project.open by shared link with a generated name', async () => {
  const client = await connect();
  const link = `https://builder.example.com/api/tandem/login/${HASH}/?from=share`;
  const opened = await callTool(client, 'project.open', { loginHashOrSharedLink: `  ${link} ` });
  assert.equal(opened.isError, false, opened.text);
  assert.match(opened.structured.collaboratorName, RANDOM_NAME);
  const joined = await nextPresence('join');
  assert.equal(joined.name, opened.structured.collaboratorName);
  await callTool(client, 'project.close');
  assert.deepEqual(await nextPresence('leave'), joined);
  await client.close();
});

test('names: "(AI)" is never doubled, other prefixes are kept behind it', async () => {
  const cases = [
    [' (AI) Bob ', '(AI) Bob'],
    ['(AI)Bob', '(AI)Bob'],
    ['(ai) Bob', '(AI) (ai) Bob'],
  ];
  for (const [given, want] of cases) {
    const client = await connect();
    const opened = await callTool(client, 'project.open', { loginHashOrSharedLink: HASH, collaboratorName: given });
    assert.equal(opened.structured.collaboratorName, want);
    assert.equal((await nextPresence('join')).name, want);
    await callTool(client, 'project.close');
    await nextPresence('leave');
    await client.close();
  }
});

test('two sessions under "(AI)" share one collaborator; a close in one ends it once', async () => {
  const a = await connect();
  const b = await connect();
  await callTool(a, 'project.open', { loginHashOrSharedLink: HASH, collaboratorName: '(AI)' });
  const joined = await nextPresence('join');
  assert.equal(joined.name, '(AI)');
  const second = await callTool(b, 'project.open', { loginHashOrSharedLink: HASH, collaboratorName: '(AI)' });
  assert.equal(second.structured.collaboratorName, '(AI)');

  assert.equal((await callTool(a, 'project.close')).text, `Closed project '${SITE}'`);
  assert.deepEqual(await nextPresence('leave'), joined);
  // The other session's binding closes without a second "leave": the marker's join comes next.
  assert.equal((await callTool(b, 'project.close')).text, `Closed project '${SITE}'`);
  const marker = await connect();
  await callTool(marker, 'project.open', { loginHashOrSharedLink: HASH, collaboratorName: 'Marker' });
  assert.equal((await nextPresence('join')).name, '(AI) Marker');
  await callTool(marker, 'project.close');
  await nextPresence('leave');
  await Promise.all([a.close(), b.close(), marker.close()]);
});

test('project.close with a link on a new session: join, then leave', async () => {
  const client = await connect();
  const closed = await callTool(client, 'project.close', { loginHashOrSharedLink: HASH });
  assert.equal(closed.text, `Closed project '${SITE}'`);
  const joined = await nextPresence('join');
  assert.equal(joined.name, '(AI)');
  assert.deepEqual(await nextPresence('leave'), joined);
  await client.close();
});

test('project.close without an open project answers "No project is open"', async () => {
  const client = await connect();
  for (let i = 0; i < 2; i++) {
    const r = await callTool(client, 'project.close');
    assert.equal(r.isError, false);
    assert.equal(r.text, 'No project is open');
  }
  await client.close();
});

test('bad links are refused and register nobody', async () => {
  const client = await connect();
  // Four failed links: a fifth from this address would ban it (the bans have their own tests,
  // and the link forms their unit tests).
  const cases = [
    ['project.open', {}, NO_HASH],
    ['project.open', { loginHashOrSharedLink: 42 }, NO_HASH],
    ['project.open', { loginHashOrSharedLink: HASH.toUpperCase() },
      `failed opening project: invalid login hash '${HASH.toUpperCase()}'`],
    ['project.close', { loginHashOrSharedLink: 'nope' }, "failed opening project: invalid login hash 'nope'"],
  ];
  for (const [tool, args, want] of cases) {
    const r = await callTool(client, tool, args);
    assert.equal(r.isError, true, `${tool} ${JSON.stringify(args)}`);
    assert.equal(r.text, want);
  }
  assert.equal((await callTool(client, 'project.close')).text, 'No project is open');
  await sleep(200);
  assert.deepEqual(builder.received(), []);
  await client.close();
});

test('an idle collaborator is removed by the sweeper', { timeout: 90000 }, async () => {
  const client = await connect();
  await callTool(client, 'project.open', { loginHashOrSharedLink: HASH, collaboratorName: 'Idle' });
  const joined = await nextPresence('join');
  // The sweeper ticks every 60 s and removes presences untouched for McpSessionTimeout.
  const left = await nextPresence('leave', 75000);
  assert.deepEqual(left, joined);
  await svc.waitForLine(/MCP collaborator left after being idle, project: site-a\.test$/);
  await client.close().catch(() => {});
});
