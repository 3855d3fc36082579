// Template drafts end to end: a held website gets no packet of the MCP side while builder relays
// still pass, another website gets them; the hold survives a restart. templates.apply and show:
// the agent's writes reach no builder while the draft holds, then exactly one reload; a website
// with content is refused and left as it was.
//
// The service keeps its drafts beside the executable it runs from, so it runs here from a copy
// of the binary in a temp folder: nothing is written beside the build.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { connectMcp, callTool } from './mcp_client.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const built = path.resolve(process.env.TANDEM_BINARY || path.join(here, '..', '..', 'build', 'builder-tandem-linux'));
const binDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandem-e2e-tplbin-'));
process.on('exit', () => fs.rmSync(binDir, { recursive: true, force: true }));
fs.copyFileSync(built, path.join(binDir, 'builder-tandem-linux'));
fs.chmodSync(path.join(binDir, 'builder-tandem-linux'), 0o755);
process.env.TANDEM_BINARY = path.join(binDir, 'builder-tandem-linux');
const draftDir = path.join(binDir, 'template-drafts');

const { startMariaDb, makeBuilderPath, startMcpService } = await import('./harness.mjs');
const { joinBuilder: join, makePacket } = await import('./builder_client.mjs');

const HELD = 'held.test';
const BLANK = 'blank.test';
const FREE = 'free.test';
const HASH = { [HELD]: 'aaaa1111bbbb2222', [FREE]: 'cccc3333dddd4444', [BLANK]: 'eeee5555ffff6666' };
const BUILDER_HASH = { [HELD]: 'lh-held-builder', [FREE]: 'lh-free-builder', [BLANK]: 'lh-blank-builder' };

let mysql;
let site;
let svc;

function sqlite(file, sql) {
  const r = spawnSync('sqlite3', ['-bail', file], { input: sql, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`sqlite3 ${file} failed: ${r.stderr}`);
  return r.stdout;
}

async function start() {
  svc = await startMcpService({}, { builderPath: site.builderPath, mysql });
}

const joinBuilder = (domain, name) => join(svc.wsUrl, domain, BUILDER_HASH[domain], { name });

before(async () => {
  mysql = await startMariaDb();
  for (const d of [HELD, FREE, BLANK]) {
    await mysql.addLogin(HASH[d], d);
    await mysql.addLogin(BUILDER_HASH[d], d);
  }
  site = makeBuilderPath([HELD, FREE, BLANK]);
  const schema = fs.readFileSync(path.join(here, '..', 'fixtures', 'schema.sql'), 'utf8');
  fs.rmSync(site.dbPath(BLANK));
  sqlite(site.dbPath(BLANK), `${schema}
    INSERT INTO pages (id, type, data) VALUES ('home', 0, '{"name":"Home"}');
    INSERT INTO elements (id, pageId, class, rootBlockType, data) VALUES
      ('h', 'home', 'LayoutElement', 'header', '{}'), ('b', 'home', 'LayoutElement', 'body', '{}'),
      ('f', 'home', 'LayoutElement', 'footer', '{}');`);
  const tpl = path.join(site.builderPath, 'templates', 'Business', 'Design Course');
  fs.mkdirSync(path.join(tpl, 'gallery'), { recursive: true });
  fs.writeFileSync(path.join(tpl, 'gallery', 'a.jpg'), 'picture');
  sqlite(path.join(tpl, 'project.db'), `${schema}
    INSERT INTO pages (id, type, data) VALUES ('p1', 0, '{"name":"Welcome page"}');
    INSERT INTO elements (id, pageId, parentId, class, sortOrder, data) VALUES
      ('t1', 'p1', NULL, 'TextArea', 1, '{"content":{"text":"<p>Hello there</p>"}}'),
      ('pic1', 'p1', NULL, 'Picture', 2, '{"content":{"src":"gallery/a.jpg"}}');`);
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

  const mcp = await connectMcp(svc.mcpUrl, { name: 'e2e-templates' });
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

test('templates.list, apply and show: nothing reaches the builder until one reload', async () => {
  const watcher = await joinBuilder(BLANK, 'Watcher');
  const peer = await joinBuilder(BLANK, 'Peer');
  assert.equal((await watcher.next()).packet.actionType, 'join');
  const mcp = await connectMcp(svc.mcpUrl, { name: 'e2e-templates' });
  const args = { loginHashOrSharedLink: HASH[BLANK], collaboratorName: 'Filler' };
  const listed = await callTool(mcp, 'templates.list', args);
  assert.equal(listed.isError, false, listed.text);
  assert.deepEqual(listed.structured,
    { templates: [{ id: 'Business/Design Course', name: 'Design Course', category: 'Business', tags: [] }] });
  assert.equal(listed.text, JSON.stringify(listed.structured));
  assert.equal((await watcher.next()).packet.actionType, 'join');  // the AI, before any draft

  const refused = await callTool(mcp, 'templates.apply', { ...args, templateId: 7 });
  assert.equal(refused.text, 'templateId must be an id templates.list returned');
  const applied = await callTool(mcp, 'templates.apply', { ...args, templateId: ' Business/Design Course ' });
  assert.equal(applied.isError, false, applied.text);
  assert.deepEqual(applied.structured, {
    shown: false,
    templateId: 'Business/Design Course',
    defaults: [
      { id: 'p1', class: 'Page', property: 'name', text: 'Welcome page' },
      { id: 't1', class: 'TextArea', property: 'text', text: '<p>Hello there</p>' },
    ],
    pictures: [{ id: 'pic1', src: 'gallery/a.jpg', property: 'src' }],
    next: 'Replace every defaults text and every picture, then call templates.show. A page name is pages.update. ' +
      'A Picture is properties.src. A Gallery picture is the file at that index of properties.images, not src. ' +
      'The user sees nothing until that call.',
  });
  await svc.waitForLine(/ MCP client applied template Business\/Design Course to blank\.test without showing it \(2 defaults\)$/);
  assert.ok(fs.existsSync(path.join(draftDir, `${BLANK}.json`)));
  assert.ok(fs.readdirSync(path.join(site.siteDir(BLANK), 'backups')).some((f) => f.endsWith('.db.gz')));
  assert.equal(fs.readFileSync(path.join(site.siteDir(BLANK), 'gallery', 'a.jpg'), 'utf8'), 'picture');

  // A second AI collaborator arrives while the draft holds the website: its join is withheld.
  const second = await connectMcp(svc.mcpUrl, { name: 'e2e-templates' });
  await callTool(second, 'project.open', { loginHashOrSharedLink: HASH[BLANK], collaboratorName: 'Second' });

  const early = await callTool(mcp, 'templates.show', args);
  assert.equal(early.isError, true);
  assert.match(early.text, /^the template is not shown yet, these default texts are still there: /);
  assert.match(early.text, /Welcome page/);
  assert.match(early.text, /Hello there/);
  assert.match(early.text, /, these pictures are still the template's: gallery\/a\.jpg$/);

  // The agent's writes are stored while the draft holds the website; their packets are withheld.
  const edits = [
    ['pages.update', { id: 'p1', name: 'Our bakery' }],
    ['elements.update', { id: 't1', properties: { text: '<p>Fresh bread daily</p>' } }],
  ];
  for (const [tool, edit] of edits) {
    const r = await callTool(mcp, tool, { ...args, ...edit });
    assert.equal(r.isError, false, `${tool}: ${r.text}`);
  }
  const picturesLeft = await callTool(mcp, 'templates.show', args);
  assert.equal(picturesLeft.text, "the template is not shown yet, these pictures are still the template's: gallery/a.jpg");
  fs.writeFileSync(path.join(site.siteDir(BLANK), 'gallery', 'bread.jpg'), 'bread');
  const picture = await callTool(mcp, 'elements.update', { ...args, id: 'pic1', properties: { src: 'gallery/bread.jpg' } });
  assert.equal(picture.isError, false, picture.text);
  assert.match(sqlite(site.dbPath(BLANK), "SELECT data FROM elements WHERE id = 'pic1';"), /gallery\/bread\.jpg/);

  const shown = await callTool(mcp, 'templates.show', args);
  assert.equal(shown.isError, false, shown.text);
  assert.deepEqual(shown.structured,
    { shown: true, message: 'The website is on screen. Later edits use elements.update and appear at once.' });
  assert.ok(!fs.existsSync(path.join(draftDir, `${BLANK}.json`)));

  // The first packet the builder gets since the apply is the one reload, and no second follows.
  const reload = await watcher.next();
  assert.deepEqual(reload.packet, { domain: BLANK, lh: '', pageId: '', actionType: 'update-module-property',
    data: '{"id":"SiteModule","properties":{"changeTemplateComplete":true}}', relay: false });
  peer.send(makePacket(BLANK, { actionType: 'marker', relay: true }));
  assert.equal((await watcher.next()).packet.actionType, 'marker');

  const again = await callTool(mcp, 'templates.show', args);
  assert.equal(again.text,
    'no template is waiting to be shown: call templates.apply first, or change the website with elements.update');
  const full = await callTool(mcp, 'templates.apply', { ...args, templateId: 'Business/Design Course' });
  assert.equal(full.text, 'this website already has content: edit it with elements.update and pages.update');

  await mcp.close();
  await second.close();
  watcher.ws.close();
  peer.ws.close();
});

test('templates.apply on a website with content changes nothing', async () => {
  const before = fs.readFileSync(site.dbPath(FREE));
  const gallery = path.join(site.siteDir(FREE), 'gallery');
  const galleryBefore = fs.existsSync(gallery) ? fs.readdirSync(gallery) : null;
  const mcp = await connectMcp(svc.mcpUrl, { name: 'e2e-templates' });
  const r = await callTool(mcp, 'templates.apply', { loginHashOrSharedLink: HASH[FREE], templateId: 'Business/Design Course' });
  assert.equal(r.isError, true);
  assert.equal(r.text, 'this website already has content: edit it with elements.update and pages.update');
  assert.deepEqual(fs.readFileSync(site.dbPath(FREE)), before);
  assert.deepEqual(fs.existsSync(gallery) ? fs.readdirSync(gallery) : null, galleryBefore);
  assert.ok(!fs.existsSync(path.join(site.siteDir(FREE), 'backups')));
  assert.ok(!fs.existsSync(path.join(draftDir, `${FREE}.json`)));
  await mcp.close();
});
