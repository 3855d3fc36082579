// The composition tools and the composition guide through the SDK client, with a builder client
// on the website that receives what the writing tools change.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { connectMcp, callTool } from './mcp_client.mjs';
import { startMariaDb, makeBuilderPath, startMcpService } from './harness.mjs';
import { joinBuilder } from './builder_client.mjs';

const SITE = 'layouts.test';
const HASH = 'c3f5e7b2d4c6a8a1';
const BUILDER_HASH = 'lh-builder-layouts';
const IDS = 'local_service, catalog, portfolio, lead, card';

let mysql;
let svc;
let builder;

before(async () => {
  mysql = await startMariaDb();
  await mysql.addLogin(HASH, SITE, SITE);
  await mysql.addLogin(BUILDER_HASH, SITE, SITE);
  const { builderPath, dbPath } = makeBuilderPath([SITE]);
  // A page with an empty header, body and footer beside the seed's home page.
  const r = spawnSync('sqlite3', ['-bail', dbPath(SITE)], { encoding: 'utf8', input: `
    INSERT INTO pages (id, parentId, isFront, type, sortOrder, data) VALUES ('about', NULL, 0, 0, 2, '{"name":"About"}');
    INSERT INTO elements (id, pageId, parentId, class, rootBlockType, sortOrder, data) VALUES
      ('about-header', 'about', NULL, 'LayoutElement', 'header', 0, '{}'),
      ('about-body', 'about', NULL, 'LayoutElement', 'body', 1, '{}'),
      ('about-footer', 'about', NULL, 'LayoutElement', 'footer', 2, '{}');` });
  assert.equal(r.status, 0, r.stderr);
  svc = await startMcpService({}, { builderPath, mysql });
});

after(async () => {
  builder?.ws.close();
  if (svc) await svc.stop();
  if (mysql) await mysql.close();
});

test('the composition tools are listed in their order after the media tools', async () => {
  const client = await connectMcp(svc.mcpUrl, { name: 'e2e-layouts' });
  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  const at = names.indexOf('layouts.list');
  assert.ok(at >= 0, names.join(', '));
  assert.deepEqual(names.slice(at, at + 5), ['layouts.list', 'layouts.brief', 'layouts.apply', 'theme.set', 'sections.fill']);
  const list = tools[at];
  assert.match(list.description, /Do not use this to design a page\. layouts\.apply draws the same frame on every site\./);
  assert.deepEqual(list.annotations, { readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: false });
  assert.deepEqual(tools[at + 1].inputSchema.required, ['layout']);
  assert.deepEqual(tools[at + 2].inputSchema.required, ['pageId', 'layout', 'slots']);
  assert.deepEqual(tools[at + 2].annotations, { readOnlyHint: false, destructiveHint: false, idempotentHint: false, openWorldHint: false });
  assert.deepEqual(tools[at + 3].inputSchema.required, ['theme', 'sectionIds']);
  assert.deepEqual(tools[at + 4].inputSchema.required, ['id']);
  for (const t of tools.slice(at + 3, at + 5)) {
    assert.deepEqual(t.annotations, { readOnlyHint: false, destructiveHint: false, idempotentHint: true, openWorldHint: false });
  }
  await client.close();
});

test('layouts.list and layouts.brief need a project, then answer their records', async () => {
  const client = await connectMcp(svc.mcpUrl, { name: 'e2e-layouts' });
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
  const client = await connectMcp(svc.mcpUrl, { name: 'e2e-layouts' });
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

// The value without the "css" objects that the style completion adds beside every style.
const noCss = (v) => (v && typeof v === 'object' && !Array.isArray(v)
  ? Object.fromEntries(Object.entries(v).filter(([k]) => k !== 'css').map(([k, x]) => [k, noCss(x)]))
  : v);

// The next packets of the builder client that are no presence packets, up to `count` of them.
async function elementPackets(count) {
  const out = [];
  while (out.length < count) {
    const { packet } = await builder.next();
    if (['join', 'leave', 'users'].includes(packet.actionType)) continue;
    assert.equal(packet.domain, SITE);
    out.push(packet);
  }
  return out;
}

test('layouts.apply, theme.set and sections.fill reach the builder clients at once', async () => {
  builder = await joinBuilder(svc.wsUrl, SITE, BUILDER_HASH);

  const client = await connectMcp(svc.mcpUrl, { name: 'e2e-layouts' });
  const applied = await callTool(client, 'layouts.apply', {
    loginHashOrSharedLink: HASH, pageId: ' about ', layout: 'lead',
    slots: { 'hero.heading': 'Fresh bread', 'hero.text': 'Baked at dawn', 'hero.button': 'Order', 'offer.text': 'Rye' },
  });
  assert.equal(applied.isError, false, applied.text);
  assert.equal(applied.structured.theme, 'light');
  assert.deepEqual(applied.structured.sections.map((s) => s.id), ['hero', 'offer']);
  assert.deepEqual(JSON.parse(applied.text), applied.structured);
  await svc.waitForLine(new RegExp(`MCP client applied layout lead on page about of ${SITE.replace('.', '\\.')}$`));

  const [hero, offer] = applied.structured.sections;
  const added = await elementPackets(5);
  assert.deepEqual(added.map((p) => p.actionType), ['add', 'add', 'add', 'add', 'update-property']);
  assert.ok(added.every((p) => p.pageId === 'about' && p.lh === '' && p.relay === false));
  const data = added.map((p) => JSON.parse(p.data));
  assert.deepEqual(data.slice(0, 4).map((d) => d.name), ['hero', 'offer', 'header.bar', 'footer.bar']);
  assert.deepEqual([data[0].id, data[1].id], [hero.elementId, offer.elementId]);
  assert.deepEqual(noCss(data[4]), { id: 'about-body', properties: { background: { color: '#ffffff' } } });

  const painted = await callTool(client, 'theme.set', { theme: 'dark', sectionIds: [hero.elementId] });
  assert.equal(painted.isError, false, painted.text);
  assert.deepEqual(painted.structured, { theme: 'dark', sectionIds: [hero.elementId] });
  const repaint = await elementPackets(5);
  assert.deepEqual(repaint.map((p) => p.actionType), Array(5).fill('update-property'));
  const changes = new Map(repaint.map((p) => noCss(JSON.parse(p.data))).map((d) => [d.id, d.properties]));
  assert.deepEqual(changes.get(hero.elementId), { background: { color: '#141210' } });
  assert.deepEqual(changes.get(hero.slots.button), {
    bgNormal: { color: '#f5f5f5' }, txtNormal: { color: '#141210', size: 16 } });
  assert.deepEqual(changes.get('about-body'), { background: { color: '#141210' } });

  const filled = await callTool(client, 'sections.fill', { id: offer.slots.text, text: 'Rye & spelt' });
  assert.equal(filled.isError, false, filled.text);
  assert.deepEqual(filled.structured, { id: offer.slots.text, text: 'Rye & spelt', file: '' });
  const [fill] = await elementPackets(1);
  assert.equal(fill.actionType, 'update-property');
  assert.deepEqual(JSON.parse(fill.data), { id: offer.slots.text,
    properties: { text: '<p><span style="color:#141210;font-size:16px">Rye &amp; spelt</span></p>' } });

  const again = await callTool(client, 'layouts.apply', { pageId: 'about', layout: 'lead', slots: {} });
  assert.equal(again.isError, true);
  assert.match(again.text, /^the body of page 'about' already has elements: /);
  await client.close();
});
