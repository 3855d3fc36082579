// The element tools through the SDK client, watched by builder clients: one on the website that
// checks every packet and its order, one on another website that must receive nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { startMariaDb, makeBuilderPath, startMcpService } from './harness.mjs';
import { connectMcp, callTool } from './mcp_client.mjs';
import { joinBuilder } from './builder_client.mjs';

const SITE = 'site-e.test';
const OTHER = 'site-f.test';
const HASH = 'e1c3f5e7b2d4c6a8';
const BUILDER_HASH = 'lh-builder-e001';
const OTHER_BUILDER_HASH = 'lh-builder-f001';

let mysql;
let svc;
let builder;
let otherBuilder;
let mcp;
let dbPath;

function sql(statements) {
  const r = spawnSync('sqlite3', ['-bail', dbPath(SITE)], { input: statements, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`sqlite3 failed: ${r.stderr}`);
  return r.stdout;
}

async function call(name, args = {}) {
  return callTool(mcp, name, { loginHashOrSharedLink: HASH, ...args });
}

// The element packets the builder receives next, skipping the presence packets of the AI.
async function nextElementPacket() {
  for (;;) {
    const { packet: p } = await builder.next(10000);
    if (p.actionType === 'join' || p.actionType === 'leave' || p.actionType === 'users') continue;
    assert.equal(p.domain, SITE);
    assert.equal(p.lh, '');
    return p;
  }
}

before(async () => {
  mysql = await startMariaDb();
  await mysql.addLogin(HASH, SITE, SITE);
  await mysql.addLogin(BUILDER_HASH, SITE, SITE);
  await mysql.addLogin(OTHER_BUILDER_HASH, OTHER, OTHER);
  const made = makeBuilderPath([SITE, OTHER]);
  dbPath = made.dbPath;
  sql(`INSERT INTO elements (id, pageId, parentId, class, sortOrder, data) VALUES
    ('a0000000000000000000000000000001', 'home', 'home-body', 'TextArea', 2, '{"content":{"text":"Tom \\u0026 Jerry"}}');`);
  svc = await startMcpService({}, { builderPath: made.builderPath, mysql });
  builder = await joinBuilder(svc.wsUrl, SITE, BUILDER_HASH);
  otherBuilder = await joinBuilder(svc.wsUrl, OTHER, OTHER_BUILDER_HASH);
  mcp = await connectMcp(svc.mcpUrl, { name: 'e2e-elements' });
});

after(async () => {
  await mcp?.close();
  builder?.ws.close();
  otherBuilder?.ws.close();
  if (svc) await svc.stop();
  if (mysql) await mysql.close();
});

test('elements.search: structured record, same JSON as text, filters and errors', async () => {
  const found = await call('elements.search', { text: 'Tom & Jerry' });
  assert.equal(found.isError, false, found.text);
  assert.deepEqual(found.structured, {
    domain: SITE,
    count: 1,
    elements: [{
      id: 'a0000000000000000000000000000001', pageId: 'home', parentId: 'home-body', referenceTo: null,
      isBackground: 0, class: 'TextArea', rootBlockType: null, sortOrder: 2, properties: { text: 'Tom & Jerry' },
    }],
  });
  assert.equal(found.text, JSON.stringify(found.structured).replaceAll('&', '\\u0026'));
  await svc.waitForLine(new RegExp(`MCP client searched elements: ${SITE.replace('.', '\\.')} \\(1 elements\\)$`));

  const tree = await call('elements.search', { id: 'home-header', fetchWithChildElements: 'true' });
  assert.deepEqual(tree.structured.elements.map((e) => e.id), ['home-header', 'home-menu-top']);
  const roots = await call('elements.search', { parentId: '', pageId: ['home'] });
  assert.deepEqual(roots.structured.elements.map((e) => e.rootBlockType), ['header', 'body', 'footer']);

  const none = await call('elements.search', { text: '' });
  assert.equal(none.isError, true);
  assert.equal(none.text, "at least one of the arguments 'id', 'pageId', 'parentId', 'referenceTo', 'class', 'rootBlockType', 'text' is required");
  const bad = await call('elements.search', { id: 5 });
  assert.equal(bad.text, "argument 'id' must be a string or an array of strings");
  const empty = await call('elements.search', { class: 'Nothing' });
  assert.deepEqual(empty.structured, { domain: SITE, count: 0, elements: [] });
});

test('elements.search is listed with its hints', async () => {
  const { tools } = await mcp.listTools();
  const names = tools.map((t) => t.name);
  const search = tools.find((t) => t.name === 'elements.search');
  assert.ok(search, names.join(','));
  assert.deepEqual(search.annotations, { readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: false });
  assert.deepEqual(Object.keys(search.inputSchema.properties),
    ['id', 'pageId', 'parentId', 'referenceTo', 'class', 'rootBlockType', 'text', 'fetchWithChildElements',
      'loginHashOrSharedLink', 'collaboratorName']);
  assert.match(search.description, /at most 500 of them are returned/);
});

test('elements.create, elements.update and elements.delete tell the builder in order', async () => {
  const created = await call('elements.create', {
    pageId: 'home',
    element: { class: 'LayoutElement', parentId: 'home-body', id: 'a0000000000000000000000000000100',
      properties: { width: '100%', hAlign: 'left' },
      content: { children: [{ class: 'TextArea', id: 'a0000000000000000000000000000101',
        parentId: 'a0000000000000000000000000000100', properties: { txt: 'Hello' } }] } },
  });
  assert.equal(created.isError, false, created.text);
  assert.equal(created.text, `Added element 'a0000000000000000000000000000100' to page 'home' of project '${SITE}'`);
  assert.equal(created.structured.pageId, 'home');
  assert.deepEqual(created.structured.element.properties, { hAlign: 'left', width: '100%' });
  const add = await nextElementPacket();
  assert.equal(add.actionType, 'add');
  assert.equal(add.pageId, 'home');
  assert.deepEqual(JSON.parse(add.data), {
    class: 'LayoutElement', id: 'a0000000000000000000000000000100', parentId: 'home-body', width: '100%',
    content: { hAlign: 'left', children: [{ class: 'TextArea', id: 'a0000000000000000000000000000101',
      parentId: 'a0000000000000000000000000000100', content: { text: 'Hello' } }] },
  });
  await svc.waitForLine(/MCP client added element: site-e\.test \(a0000000000000000000000000000100 in page home\)$/);

  const props = await call('elements.update', { id: 'a0000000000000000000000000000101', properties: { text: 'Bye' } });
  assert.equal(props.isError, false, props.text);
  assert.equal(props.text, `Updated element 'a0000000000000000000000000000101' of page 'home' of project '${SITE}' (update-property)`);
  assert.deepEqual(props.structured.packets, ['update-property']);
  const up = await nextElementPacket();
  assert.equal(up.actionType, 'update-property');
  assert.deepEqual(JSON.parse(up.data), { id: 'a0000000000000000000000000000101', properties: { text: 'Bye' } });

  sql(`INSERT INTO pages (id, parentId, isFront, type, sortOrder, data) VALUES ('about', NULL, 0, 0, 2, '{}');
    INSERT INTO elements (id, pageId, parentId, class, rootBlockType, sortOrder, data) VALUES
    ('about-body', 'about', NULL, 'LayoutElement', 'body', 1, '{}');`);
  const moved = await call('elements.update', { id: 'a0000000000000000000000000000100', parentId: 'about-body' });
  assert.equal(moved.isError, false, moved.text);
  assert.deepEqual(moved.structured.packets, ['remove', 'add']);
  assert.equal(moved.structured.pageId, 'about');
  const removed = await nextElementPacket();
  assert.equal(removed.actionType, 'remove');
  assert.equal(removed.pageId, 'home');
  assert.deepEqual(JSON.parse(removed.data), { id: 'a0000000000000000000000000000100', fromAllPages: false });
  const added = await nextElementPacket();
  assert.equal(added.actionType, 'add');
  assert.equal(added.pageId, 'about');
  const addData = JSON.parse(added.data);
  assert.equal(addData.refId, '');
  assert.equal(addData.after, false);
  assert.equal(addData.content.children[0].id, 'a0000000000000000000000000000101');
  assert.equal(sql("SELECT pageId FROM elements WHERE id='a0000000000000000000000000000101';").trim(), 'about');

  const refused = await call('elements.delete', { id: 'home-body' });
  assert.equal(refused.isError, true);
  assert.equal(refused.text, "failed removing element: element 'home-body' is the body root block of page 'home': " +
    'the root elements of a page are created with the page and cannot be removed');
  const deleted = await call('elements.delete', { id: 'a0000000000000000000000000000100' });
  assert.equal(deleted.isError, false, deleted.text);
  assert.equal(deleted.text, `Removed element 'a0000000000000000000000000000100' from page 'about' of project '${SITE}' (1 rows)`);
  assert.deepEqual(deleted.structured, { domain: SITE, pageId: 'about', id: 'a0000000000000000000000000000100', deleted: 1 });
  const gone = await nextElementPacket();
  assert.equal(gone.actionType, 'remove');
  assert.equal(gone.pageId, 'about');

  const taken = await call('elements.create', { pageId: 'home',
    element: { class: 'TextArea', parentId: 'home-body', id: 'a0000000000000000000000000000001' } });
  assert.equal(taken.text, "failed adding element: element 'a0000000000000000000000000000001' is already in the project: " +
    'an element id is given to one element only');
  const noField = await call('elements.update', { id: 'x', data: {} });
  assert.equal(noField.text, "argument 'data' is the whole serialized data of an element and cannot be written as it is: " +
    "name the properties to change with 'properties'");

  // Nothing more for the builder, nothing at all for the one on the other website.
  await call('elements.search', { id: 'home-body' });
  const pending = (c) => c.received().map((text) => JSON.parse(text));
  assert.deepEqual(pending(builder).filter((p) => !['join', 'leave'].includes(p.actionType)), []);
  assert.deepEqual(pending(otherBuilder), []);
});

test('the element tools are listed in catalogue order with their hints', async () => {
  const { tools } = await mcp.listTools();
  const names = tools.map((t) => t.name).filter((n) => n.startsWith('elements.'));
  assert.deepEqual(names, ['elements.search', 'elements.create', 'elements.update', 'elements.delete']);
  const hints = Object.fromEntries(tools.filter((t) => t.name.startsWith('elements.')).map((t) => [t.name, t.annotations]));
  assert.deepEqual(hints['elements.create'], { readOnlyHint: false, destructiveHint: false, idempotentHint: false, openWorldHint: false });
  assert.deepEqual(hints['elements.update'], { readOnlyHint: false, destructiveHint: false, idempotentHint: true, openWorldHint: false });
  assert.deepEqual(hints['elements.delete'], { readOnlyHint: false, destructiveHint: true, idempotentHint: false, openWorldHint: false });
  const create = tools.find((t) => t.name === 'elements.create');
  assert.deepEqual(create.inputSchema.required, ['pageId', 'element']);
});
