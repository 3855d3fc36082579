// pages.list, pages.create, pages.update and pages.delete through the SDK client, watched by a
// builder client on the website that receives the page list packets.
import { test, before, after } from 'node:test';
import { spawnSync } from 'node:child_process';
import assert from 'node:assert/strict';
import { startMariaDb, makeBuilderPath, startMcpService } from './harness.mjs';
import { connectMcp, callTool } from './mcp_client.mjs';
import { joinBuilder } from './builder_client.mjs';

const SITE = 'pages-a.test';
const HASH = 'c3f5e7b2d4c6a8a1';
const BUILDER_HASH = 'lh-pages-builder';

let mysql;
let svc;
let builder;
let client;
let dbPath;

const call = (name, args = {}) => callTool(client, name, { loginHashOrSharedLink: HASH, ...args });

// The next page list packet the builder client gets (presence packets of the AI are passed over).
async function nextPageList() {
  for (;;) {
    const { packet } = await builder.next();
    if (packet.actionType === 'join' || packet.actionType === 'leave') continue;
    assert.equal(packet.actionType, 'update-module-property', JSON.stringify(packet));
    assert.equal(packet.domain, SITE);
    assert.equal(packet.lh, '');
    assert.equal(packet.pageId, '');
    assert.equal(packet.relay, false);
    const data = JSON.parse(packet.data);
    assert.equal(data.id, 'SiteModule');
    return data.properties;
  }
}

// No page list packet is waiting: a marker packet relayed by a second builder client comes first.
async function noPageList() {
  const other = await joinBuilder(svc.wsUrl, SITE, BUILDER_HASH, { name: 'Marker', color: '#000000' });
  for (;;) {
    const { packet } = await builder.next();
    if (packet.actionType === 'join' && JSON.parse(packet.data).name === 'Marker') break;
    assert.notEqual(packet.actionType, 'update-module-property', 'a page list packet was sent');
  }
  other.ws.close();
  for (;;) {
    const { packet } = await builder.next();
    if (packet.actionType === 'leave') break;
  }
}

const logLine = (text) => svc.waitForLine(new RegExp(`^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`));

before(async () => {
  mysql = await startMariaDb();
  await mysql.addLogin(HASH, SITE, SITE);
  await mysql.addLogin(BUILDER_HASH, SITE, SITE);
  let builderPath;
  ({ builderPath, dbPath } = makeBuilderPath([SITE]));
  svc = await startMcpService({}, { builderPath, mysql });
  builder = await joinBuilder(svc.wsUrl, SITE, BUILDER_HASH);
  client = await connectMcp(svc.mcpUrl, { name: 'e2e-pages' });
});

after(async () => {
  await client?.close();
  builder?.ws.close();
  if (svc) await svc.stop();
  if (mysql) await mysql.close();
});

test('the page tools are listed in order with their hints and arguments', async () => {
  const { tools } = await client.listTools();
  const pages = tools.filter((t) => t.name.startsWith('pages.'));
  assert.deepEqual(pages.map((t) => t.name), ['pages.list', 'pages.create', 'pages.delete', 'pages.update']);
  const hints = Object.fromEntries(pages.map((t) => [t.name, t.annotations]));
  assert.deepEqual(hints['pages.list'], { readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: false });
  assert.deepEqual(hints['pages.create'], { readOnlyHint: false, destructiveHint: false, idempotentHint: false, openWorldHint: false });
  assert.deepEqual(hints['pages.delete'], { readOnlyHint: false, destructiveHint: true, idempotentHint: false, openWorldHint: false });
  assert.deepEqual(hints['pages.update'], { readOnlyHint: false, destructiveHint: false, idempotentHint: true, openWorldHint: false });
  const [list, create, del, update] = pages;
  assert.deepEqual(Object.keys(list.inputSchema.properties), ['loginHashOrSharedLink', 'collaboratorName']);
  assert.deepEqual(list.inputSchema.required, []);
  assert.deepEqual(create.inputSchema.required, ['name']);
  assert.deepEqual(create.inputSchema.properties.name.type, ['string', 'object']);
  assert.deepEqual(update.inputSchema.required, ['id']);
  assert.deepEqual(del.inputSchema.required, ['id']);
  assert.ok(create.description.includes('A new website is only the blank canvas: header, body and footer.'));
  for (const t of pages) assert.ok(t.description.startsWith('Pass `loginHashOrSharedLink` when you have the shared link.'));
});

test('pages.list returns the pages as the record and its JSON text', async () => {
  const listed = await call('pages.list');
  assert.equal(listed.isError, false, listed.text);
  assert.deepEqual(listed.structured, {
    domain: SITE,
    pages: [{ id: 'home', type: 0, isHomePage: true, name: { en: 'Home' }, title: { en: 'Home' },
      description: { en: 'Welcome to the demo site' }, keywords: { en: '' }, urlSlug: { en: 'home' } }],
  });
  assert.equal(listed.text, JSON.stringify(listed.structured));
  await logLine(`MCP client listed pages: ${SITE} (1 pages)`);
});

test('create, update and delete a page; the builder client gets the page list after each', async () => {
  const created = await call('pages.create', { name: 'Contacts', title: 'Contact us', urlSlug: 'https://Contact Us' });
  assert.equal(created.isError, false, created.text);
  const id = created.structured.page.id;
  assert.match(id, /^a[0-9a-f]{31}$/);
  assert.equal(created.text, `Created page '${id}' ('Contacts') in project '${SITE}': the page is blank, its root ` +
    'elements are created with it, and the clients of the website were given the new list of pages');
  assert.deepEqual(created.structured, { domain: SITE, page: { id, type: 0, isHomePage: false, name: { en: 'Contacts' },
    title: { en: 'Contact us' }, description: null, keywords: null, urlSlug: { en: 'Contact-Us' } } });
  let list = await nextPageList();
  assert.deepEqual(list.anchors, []);
  assert.deepEqual(list.pages.map((p) => [p.id, p.parentId, p.isFront, p.type, p.sortOrder]),
    [['home', null, true, 0, 1], [id, null, false, 0, 2]]);
  assert.deepEqual(list.pages[1].alias, { en: 'Contact-Us' });
  await logLine(`MCP client created page: ${SITE} (${id}, 'Contacts', page)`);

  const updated = await call('pages.update', { id: ` ${id} `, urlSlug: 'team', name: { en: 'Team' }, isHomePage: true });
  assert.equal(updated.isError, false, updated.text);
  assert.equal(updated.text, `Changed page '${id}' ('Team') of project '${SITE}': it was given isHomePage, name and ` +
    'urlSlug, and the clients of the website were given the new list of pages');
  assert.equal(updated.structured.page.isHomePage, true);
  assert.deepEqual(updated.structured.page.title, { en: 'Contact us' });
  list = await nextPageList();
  assert.deepEqual(list.pages.map((p) => [p.id, p.isFront, p.name]), [['home', false, { en: 'Home' }], [id, true, { en: 'Team' }]]);
  await logLine(`MCP client changed page: ${SITE} (${id}, 'Team', given isHomePage, name and urlSlug)`);

  const nothing = await call('pages.update', { id });
  assert.equal(nothing.isError, false);
  assert.equal(nothing.text, `Page '${id}' ('Team') of project '${SITE}' was given nothing to change, so it is what it was`);
  await logLine(`MCP client changed page: ${SITE} (${id}, 'Team', given )`);
  await noPageList();

  const sub = await call('pages.create', { name: 'Sub', type: 1 });
  assert.equal(sub.isError, false, sub.text);
  await nextPageList();

  const deleted = await call('pages.delete', { id });
  assert.equal(deleted.isError, false, deleted.text);
  assert.equal(deleted.text, `Deleted page '${id}' ('Team') from project '${SITE}': 3 elements went with it, and the ` +
    "clients of the website were given the new list of pages, and page 'home' ('Home') is the page the website opens on now");
  assert.equal(deleted.structured.homePage.id, 'home');
  assert.equal(deleted.structured.movedUp, undefined);
  assert.deepEqual([deleted.structured.pages, deleted.structured.elements], [1, 3]);
  assert.deepEqual(Object.keys(deleted.structured), ['domain', 'page', 'homePage', 'pages', 'elements']);
  list = await nextPageList();
  assert.deepEqual(list.pages.map((p) => [p.id, p.isFront, p.sortOrder]), [['home', true, 1], [sub.structured.page.id, false, 2]]);
  await logLine(`Deleted page ${id} of ${SITE}: 1 pages and 3 elements, 0 pages moved up`);
  await logLine(`MCP client deleted page: ${SITE} (${id}, 'Team', page, 3 elements, 0 pages moved up)`);
});

test('refusals: arguments alone, database rules after the step', async () => {
  const cases = [
    ['pages.create', { name: '' }, "argument 'name' is required: a page is listed by its name, so the name it has in the language the website is shown in cannot be empty"],
    ['pages.create', { name: { en: '' } }, "failed creating page: argument 'name' is required: a page is listed by its name, so the name it has in the language the website is shown in cannot be empty"],
    ['pages.create', { name: 'X', urlSlug: 'Home' }, "failed creating page: urlSlug 'Home' is already the URL slug of page 'home' ('Home') in the language 'en': a page is reached by a URL of its own"],
    ['pages.create', { name: 'X', type: 4 }, "argument 'type' must be 0 (a page), 1 (a popup), 2 (the custom 404 page) or 3 (the custom maintenance page), got 4"],
    ['pages.update', { id: 'home', type: 1 }, "argument 'type' is not a property a page can be given: a page is created with the kind of page it is, and is not made another kind of page - create a page of that kind and delete this one instead"],
    ['pages.update', { id: 'home', isHomePage: false }, "failed changing page: page 'home' ('Home') is the page the website opens on and is not told it is not one: a website opens on one page, so another page is made the page the website opens on instead"],
    ['pages.update', { id: 'nope', name: 'N' }, `failed changing page: page 'nope' not found in project '${SITE}'`],
    ['pages.delete', { id: 'home', force: true }, "argument 'force' is not an argument of a page: name the page to delete with 'id'"],
    ['pages.delete', { id: 'nope' }, `failed deleting page: page 'nope' not found in project '${SITE}'`],
  ];
  for (const [tool, args, text] of cases) {
    const r = await call(tool, args);
    assert.equal(r.isError, true, `${tool} ${JSON.stringify(args)}`);
    assert.equal(r.text, text);
  }
  await noPageList();
});

test('deleting a page with subpages moves them up in its place', async () => {
  const parent = (await call('pages.create', { name: 'Parent' })).structured.page.id;
  await nextPageList();
  // The builder's own page dialog hangs pages under others; here its packet is stood in for by SQL.
  const kids = [];
  for (const name of ['K1', 'K2']) {
    kids.push((await call('pages.create', { name })).structured.page.id);
    await nextPageList();
  }
  const sql = kids.map((k, i) => `UPDATE pages SET parentId='${parent}', sortOrder=${i + 1} WHERE id='${k}';`).join('');
  assert.equal(spawnSync('sqlite3', [dbPath(SITE), sql]).status, 0);
  const deleted = await call('pages.delete', { id: parent });
  assert.equal(deleted.isError, false, deleted.text);
  assert.deepEqual(deleted.structured.movedUp, kids);
  assert.ok(deleted.text.endsWith(`, and the 2 pages that were under it took its place in the page list: ${kids.join(', ')}`), deleted.text);
  const list = await nextPageList();
  const byId = Object.fromEntries(list.pages.map((p) => [p.id, p]));
  for (const k of kids) assert.equal(byId[k].parentId, null);
  assert.equal(byId[parent], undefined);
});

test('the home page: only a regular page is created as it, and its deletion is told though the next one is damaged', async () => {
  const popup = await call('pages.create', { name: 'Pop', type: 1, isHomePage: true });
  assert.equal(popup.isError, true);
  assert.match(popup.text, /^failed creating page: page 'a[0-9a-f]{31}' \('Pop'\) is a popup and cannot be the page the website opens on: a website opens on one of its pages$/);
  await noPageList();

  const front = await call('pages.create', { name: 'Front', isHomePage: true });
  assert.equal(front.isError, false, front.text);
  const id = front.structured.page.id;
  const list = await nextPageList();
  assert.deepEqual(list.pages.filter((p) => p.isFront).map((p) => p.id), [id]);
  // The page that takes the flag next: the regular page with the smallest id; its data is damaged.
  const next = list.pages.filter((p) => p.type === 0 && p.id !== id).map((p) => p.id).sort()[0];
  assert.equal(spawnSync('sqlite3', [dbPath(SITE), `UPDATE pages SET data='not json' WHERE id='${next}'`]).status, 0);

  const deleted = await call('pages.delete', { id });
  assert.equal(deleted.isError, false, deleted.text);
  assert.ok(deleted.text.endsWith(`, and page '${next}' ('') is the page the website opens on now`), deleted.text);
  assert.deepEqual(deleted.structured.homePage, { id: next, type: 0, isHomePage: true, name: null, title: null,
    description: null, keywords: null, urlSlug: null });
  const after = await nextPageList();
  assert.deepEqual(after.pages.filter((p) => p.isFront).map((p) => p.id), [next]);
  assert.equal(after.pages.find((p) => p.id === id), undefined);
});
