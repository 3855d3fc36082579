// layouts.apply cut short by SIGKILL at random moments: after a restart every page is either as it
// was (an empty body that can still be laid out) or fully laid out, never half.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { spawnSync } from 'node:child_process';
import { connectMcp, callTool } from './mcp_client.mjs';
import { startMariaDb, makeBuilderPath, startMcpService } from './harness.mjs';
import { sleep } from './builder_client.mjs';

const SITE = 'killed.test';
const HASH = 'b7d1e3f5a9c2e4f6';
const ROUNDS = 8;
const SECTIONS = ['hero', 'offer', 'reach', 'proof', 'price', 'book'];
const SLOTS = {
  'hero.heading': 'Fresh bread', 'hero.text': 'Baked at dawn', 'hero.button': 'Order',
  'offer.heading': 'Loaves', 'reach.heading': 'Find us', 'proof.heading': 'Said of us',
  'price.heading': 'Prices', 'book.heading': 'Book a table',
};
const page = (i) => `p${i}`;
const WARM = ROUNDS; // the page of the call that measures how long one takes

let mysql;
let layout;

// The rows of one query, each as its columns, with the sqlite3 CLI (which also rolls back a
// journal that a killed writer left).
function rows(sql) {
  const r = spawnSync('sqlite3', ['-bail', '-separator', '\t', layout.dbPath(SITE), sql], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.split('\n').filter((l) => l !== '').map((l) => l.split('\t'));
}

const childNames = (parent) => rows(
  `SELECT json_extract(CAST(data AS TEXT), '$.name') FROM elements WHERE parentId='${parent}' ORDER BY sortOrder, id`)
  .map(([name]) => name);

// 'untouched' or 'laid out'; fails on anything between.
function stateOf(i) {
  const p = page(i);
  const body = childNames(`${p}-body`);
  const header = childNames(`${p}-header`);
  const footer = childNames(`${p}-footer`);
  const [[bodyData]] = rows(`SELECT CAST(data AS TEXT) FROM elements WHERE id='${p}-body'`);
  if (body.length === 0) {
    assert.deepEqual({ header, footer, bodyData }, { header: [], footer: [], bodyData: '{}' }, `${p}: half laid out`);
    return 'untouched';
  }
  assert.deepEqual(body, SECTIONS, `${p}: half laid out`);
  assert.deepEqual({ header, footer }, { header: ['header.bar'], footer: ['footer.bar'] }, `${p}: bars missing`);
  for (const [id] of rows(`SELECT id FROM elements WHERE parentId='${p}-body'`)) {
    assert.ok(childNames(id).length > 0, `${p}: section ${id} without its elements`);
  }
  assert.equal(JSON.parse(bodyData).content?.background?.color, '#ffffff', `${p}: body not painted`);
  return 'laid out';
}

async function serve() {
  return startMcpService({}, { builderPath: layout.builderPath, mysql });
}

before(async () => {
  mysql = await startMariaDb();
  await mysql.addLogin(HASH, SITE, SITE);
  layout = makeBuilderPath([SITE]);
  let sql = '';
  for (let i = 0; i <= ROUNDS; i++) {
    const p = page(i);
    sql += `INSERT INTO pages (id, parentId, isFront, type, sortOrder, data) VALUES ('${p}', NULL, 0, 0, ${i + 2}, '{"name":"Page ${i}"}');
      INSERT INTO elements (id, pageId, parentId, class, rootBlockType, sortOrder, data) VALUES
        ('${p}-header', '${p}', NULL, 'LayoutElement', 'header', 0, '{}'),
        ('${p}-body', '${p}', NULL, 'LayoutElement', 'body', 1, '{}'),
        ('${p}-footer', '${p}', NULL, 'LayoutElement', 'footer', 2, '{}');\n`;
  }
  const r = spawnSync('sqlite3', ['-bail', layout.dbPath(SITE)], { encoding: 'utf8', input: sql });
  assert.equal(r.status, 0, r.stderr);
});

after(async () => {
  if (mysql) await mysql.close();
});

test('a SIGKILL during layouts.apply leaves each page untouched or fully laid out', { timeout: 180000 }, async (t) => {
  // How long a call takes from a fresh start, so that the kills fall before, inside and after it.
  let span;
  {
    const svc = await serve();
    try {
      const client = await connectMcp(svc.mcpUrl, { name: 'e2e-killed' });
      await callTool(client, 'layouts.list', { loginHashOrSharedLink: HASH });
      const started = Date.now();
      const r = await callTool(client, 'layouts.apply', { pageId: page(WARM), layout: 'local_service', slots: SLOTS });
      span = Date.now() - started;
      assert.equal(r.isError, false, r.text);
      await client.close();
    } finally {
      await svc.stop();
    }
    assert.equal(stateOf(WARM), 'laid out');
  }
  const states = [];
  const cut = [];
  for (let i = 0; i < ROUNDS; i++) {
    const svc = await serve();
    try {
      const client = await connectMcp(svc.mcpUrl, { name: 'e2e-killed' });
      const bound = await callTool(client, 'layouts.list', { loginHashOrSharedLink: HASH });
      assert.equal(bound.isError, false, bound.text);
      const call = callTool(client, 'layouts.apply', { pageId: page(i), layout: 'local_service', slots: SLOTS })
        .catch((e) => ({ lost: e }));
      await sleep(Math.floor(Math.random() * (span * 1.5 + 2)));
      assert.equal(await svc.stop('SIGKILL'), 137);
      // An answer that made it out was given after the commit.
      const answer = await Promise.race([call, sleep(5000).then(() => ({ lost: 'no answer' }))]);
      await client.close().catch(() => {});
      // A journal left behind: the kill came inside the transaction, which the next open undoes.
      const cutInside = fs.existsSync(`${layout.dbPath(SITE)}-journal`);
      const [[integrity]] = rows('PRAGMA integrity_check');
      assert.equal(integrity, 'ok');
      const state = stateOf(i);
      if (!answer.lost && !answer.isError) assert.equal(state, 'laid out', `${page(i)}: answered but not stored`);
      states.push(state);
      if (cutInside) cut.push(page(i));
    } finally {
      await svc.stop('SIGKILL');
    }
  }
  t.diagnostic(`one call took ${span} ms; pages after the kills: ${states.join(', ')}; killed inside the transaction: ${cut.join(', ') || 'none'}`);

  // Started again: an untouched page takes the layout, a laid-out one refuses a second.
  const svc = await serve();
  try {
    const client = await connectMcp(svc.mcpUrl, { name: 'e2e-killed' });
    for (let i = 0; i < ROUNDS; i++) {
      const r = await callTool(client, 'layouts.apply',
        { loginHashOrSharedLink: HASH, pageId: page(i), layout: 'local_service', slots: SLOTS });
      if (states[i] === 'untouched') {
        assert.equal(r.isError, false, `${page(i)}: ${r.text}`);
        assert.deepEqual(r.structured.sections.map((s) => s.id), SECTIONS);
      } else {
        assert.equal(r.isError, true);
        assert.match(r.text, /^the body of page 'p\d+' already has elements: /);
      }
      assert.equal(stateOf(i), 'laid out');
    }
    await client.close();
  } finally {
    await svc.stop();
  }
});
