// The composition tools and the composition guide through the SDK client.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { startMariaDb, makeBuilderPath, startService } from './harness.mjs';
import { waitListening } from './builder_client.mjs';

const SITE = 'layouts.test';
const HASH = 'c3f5e7b2d4c6a8a1';
const IDS = 'local_service, catalog, portfolio, lead, card';

let mysql;
let svc;

async function connectMcp() {
  const client = new Client({ name: 'e2e-layouts', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(svc.mcpUrl)));
  return client;
}

async function callTool(client, name, args = {}) {
  const r = await client.callTool({ name, arguments: args });
  return { text: r.content?.[0]?.text, isError: Boolean(r.isError), structured: r.structuredContent };
}

before(async () => {
  mysql = await startMariaDb();
  await mysql.addLogin(HASH, SITE, SITE);
  const { builderPath } = makeBuilderPath([SITE]);
  svc = await startService({ McpPort: true }, { builderPath, mysql });
  await svc.waitForLine(/^MCP listening on http:\/\/0\.0\.0\.0:\d+\/mcp \.\.\.$/);
  await waitListening(Number(new URL(svc.mcpUrl).port));
});

after(async () => {
  if (svc) await svc.stop();
  if (mysql) await mysql.close();
});

test('the composition tools are listed in their order after the media tools', async () => {
  const client = await connectMcp();
  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  const at = names.indexOf('layouts.list');
  assert.ok(at >= 0, names.join(', '));
  assert.deepEqual(names.slice(at, at + 2), ['layouts.list', 'layouts.brief']);
  const list = tools[at];
  assert.match(list.description, /Do not use this to design a page\. layouts\.apply draws the same frame on every site\./);
  assert.deepEqual(list.annotations, { readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: false });
  assert.deepEqual(tools[at + 1].inputSchema.required, ['layout']);
  await client.close();
});

test('layouts.list and layouts.brief need a project, then answer their records', async () => {
  const client = await connectMcp();
  const refused = await callTool(client, 'layouts.list');
  assert.equal(refused.isError, true);
  assert.match(refused.text, /^no project is open/);

  const list = await callTool(client, 'layouts.list', { loginHashOrSharedLink: HASH });
  assert.equal(list.isError, false, list.text);
  assert.deepEqual(list.structured.layouts.map((l) => l.id), IDS.split(', '));
  assert.deepEqual(list.structured.themes, [
    { id: 'light', title: 'Light' }, { id: 'dark', title: 'Dark' },
    { id: 'editorial', title: 'Editorial' }, { id: 'soft', title: 'Soft' }]);
  assert.match(list.structured.next, /^Do not call layouts\.apply\. /);
  assert.deepEqual(JSON.parse(list.text), list.structured);

  // The session is bound now: no link needed.
  const brief = await callTool(client, 'layouts.brief', { layout: ' catalog ' });
  assert.equal(brief.isError, false, brief.text);
  assert.equal(brief.structured.layout, 'catalog');
  assert.equal(brief.structured.slots.length, 20);
  assert.deepEqual(brief.structured.doNotInvent, ['price']);
  assert.deepEqual(brief.structured.slots[5], { id: 'items.1.heading', required: false, max: 40 });
  assert.deepEqual(brief.structured.slots.find((s) => s.id === 'price.text'),
    { id: 'price.text', required: false, source: 'price', max: 400 });

  const portfolio = await callTool(client, 'layouts.brief', { layout: 'portfolio' });
  assert.equal(portfolio.structured.doNotInvent, null);
  assert.match(portfolio.text, /"doNotInvent":null/);

  for (const [args, id] of [[{ layout: 'Catalog' }, '"Catalog"'], [{ layout: 7 }, '""'], [{}, '""']]) {
    const r = await callTool(client, 'layouts.brief', args);
    assert.equal(r.isError, true);
    assert.equal(r.text, `unknown layout ${id}: layouts.list returns ${IDS}`);
  }
  await client.close();
});

test('the composition guide is a resource', async () => {
  const client = await connectMcp();
  const { resources } = await client.listResources();
  const guide = resources.find((r) => r.uri === 'tandem://composition.md');
  assert.ok(guide, JSON.stringify(resources));
  assert.equal(guide.name, 'composition.md');
  assert.match(guide.description, /^How to compose a page with layouts, themes and slots\./);
  assert.equal(guide.mimeType, 'text/markdown');
  const read = await client.readResource({ uri: 'tandem://composition.md' });
  assert.equal(read.contents.length, 1);
  const [c] = read.contents;
  assert.equal(c.uri, 'tandem://composition.md');
  assert.equal(c.mimeType, 'text/markdown');
  assert.match(c.text, /^# How a page is built\n\n/);
  assert.match(c.text, /Do not call layouts\.apply\. It draws the same frame on every site\./);
  assert.equal(Buffer.byteLength(c.text, 'utf8'), guide.size);
  await client.close();
});
