// The media tools through the SDK client against the real binary, watched by a builder client on
// the website that receives the "update-media" packets.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startMariaDb, makeBuilderPath, startMcpService } from './harness.mjs';
import { connectMcp, callTool as callMcpTool } from './mcp_client.mjs';
import { joinBuilder } from './builder_client.mjs';

const SITE = 'media-a.test';
const HASH = 'm1e2d3i4a5f6c7a8';
const BUILDER_HASH = 'lh-media-builder-1';
const LIMIT = 1048576; // MaxMediaFileDownloadSize 1

let mysql;
let svc;
let builder;
let client;
let gallery;

async function callTool(name, args = {}) {
  return callMcpTool(client, name, { loginHashOrSharedLink: HASH, ...args });
}

// The files of the next "update-media" packet the builder client gets; other packets (the AI's
// join) are passed over.
async function nextMediaChange() {
  let packet;
  await builder.until((p) => {
    if (p.actionType !== 'update-media') return false;
    packet = p;
    return true;
  });
  assert.equal(packet.domain, SITE);
  assert.equal(packet.lh, '');
  assert.equal(packet.pageId, '');
  assert.equal(packet.relay, false);
  return JSON.parse(packet.data).files;
}

before(async () => {
  mysql = await startMariaDb();
  await mysql.addLogin(HASH, SITE, SITE);
  await mysql.addLogin(BUILDER_HASH, SITE, SITE);
  const made = makeBuilderPath([SITE]);
  gallery = path.join(made.siteDir(SITE), 'gallery');
  svc = await startMcpService({ MaxMediaFileDownloadSize: 1 }, { builderPath: made.builderPath, mysql });
  builder = await joinBuilder(svc.wsUrl, SITE, BUILDER_HASH);

  client = await connectMcp(svc.mcpUrl, { name: 'e2e-media' });
});

after(async () => {
  await client?.close();
  builder?.ws.close();
  if (svc) await svc.stop();
  if (mysql) await mysql.close();
});

test('the media tools are listed in catalogue order with the limit in their descriptions', async () => {
  const { tools } = await client.listTools();
  const media = tools.map((t) => t.name).filter((n) => n.startsWith('media.') && n !== 'media.download');
  assert.deepEqual(media, ['media.search', 'media.get', 'media.put', 'media.delete']);
  const get = tools.find((t) => t.name === 'media.get');
  assert.match(get.description, /larger than the 1 MB of option 'maxMediaFileDownloadSize' is refused instead/);
  assert.deepEqual(get.annotations, { readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: false });
  const put = tools.find((t) => t.name === 'media.put');
  assert.deepEqual(put.inputSchema.required, ['fileName', 'fileContent']);
  assert.deepEqual(Object.keys(put.inputSchema.properties),
    ['fileName', 'fileContent', 'title', 'description', 'tags', 'loginHashOrSharedLink', 'collaboratorName']);
});

test('put, search, get, put again and delete: the builder hears add, update and remove', async () => {
  const png = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex');
  const put = await callTool('media.put', { fileName: 'Hero Shot?.png', fileContent: png.toString('base64'),
    title: { en: 'Hero', de: 'Held' }, tags: ['sale', 'new'] });
  assert.equal(put.isError, false, put.text);
  assert.equal(put.text, `The media file 'Hero Shot.png' of project '${SITE}' is written (image, image/png, 16 bytes): its metadata is saved with it.`);
  assert.deepEqual(put.structured, { domain: SITE, fileName: 'Hero Shot.png', mediaType: 'image', mimeType: 'image/png',
    size: 16, metadata: { title: { de: 'Held', en: 'Hero' }, tags: ['sale', 'new'] } });
  assert.deepEqual(await nextMediaChange(), [{ name: 'Hero Shot.png', action: 'add' }]);
  assert.deepEqual(fs.readFileSync(path.join(gallery, 'Hero Shot.png')), png);

  const search = await callTool('media.search', { tags: 'SALE', mediaType: 'image' });
  assert.equal(search.isError, false, search.text);
  assert.equal(search.structured.count, 1);
  const file = search.structured.files[0];
  assert.equal(file.fileName, 'Hero Shot.png');
  assert.deepEqual(file.title, { de: 'Held', en: 'Hero' });
  assert.deepEqual(file.tags, ['sale', 'new']);
  assert.equal(file.description, null);
  assert.match(file.modified, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  assert.equal(search.text, JSON.stringify(search.structured));

  const got = await callTool('media.get', { fileName: 'Hero Shot.png' });
  assert.equal(got.isError, false, got.text);
  assert.equal(got.text, `The media file 'Hero Shot.png' of project '${SITE}' (image, image/png, 16 bytes).`);
  assert.deepEqual(got.content[1], { type: 'image', data: png.toString('base64'), mimeType: 'image/png' });

  const again = await callTool('media.put', { fileName: 'Hero Shot.png', fileContent: 'aGk=' });
  assert.equal(again.text, `The media file 'Hero Shot.png' of project '${SITE}' is written (image, image/png, 2 bytes).`);
  assert.deepEqual(await nextMediaChange(), [{ name: 'Hero Shot.png', action: 'update' }]);

  fs.mkdirSync(path.join(gallery, 'thumbs'), { recursive: true });
  fs.writeFileSync(path.join(gallery, 'thumbs', 'Hero Shot.png'), 't');
  fs.writeFileSync(path.join(gallery, 'thumbs', 'Hero Shot_large.png'), 't');
  const deleted = await callTool('media.delete', { fileName: 'Hero Shot.png' });
  assert.equal(deleted.text, `The media file 'Hero Shot.png' of project '${SITE}' (image, image/png, 2 bytes) is deleted: its metadata is deleted with it, its 2 thumbnails are deleted with it.`);
  assert.deepEqual(await nextMediaChange(), [{ name: 'Hero Shot.png', action: 'remove' }]);
  assert.deepEqual(fs.readdirSync(path.join(gallery, 'thumbs')), []);
  const gone = await callTool('media.get', { fileName: 'Hero Shot.png' });
  assert.equal(gone.isError, true);
  assert.equal(gone.text, `failed reading media: media library of '${SITE}' has no file 'Hero Shot.png'`);
});

test('a document comes back as an embedded resource; the limit holds at the limit and one past it', async () => {
  const exact = Buffer.alloc(LIMIT, 7);
  const put = await callTool('media.put', { fileName: 'big report.pdf', fileContent: exact.toString('base64') });
  assert.equal(put.isError, false, put.text);
  assert.deepEqual(await nextMediaChange(), [{ name: 'big report.pdf', action: 'add' }]);
  const got = await callTool('media.get', { fileName: 'big report.pdf' });
  assert.equal(got.content[1].type, 'resource');
  assert.equal(got.content[1].resource.uri, `media://${SITE}/big%20report.pdf`);
  assert.equal(got.content[1].resource.mimeType, 'application/pdf');
  assert.equal(Buffer.from(got.content[1].resource.blob, 'base64').length, LIMIT);

  const over = await callTool('media.put', { fileName: 'over.pdf', fileContent: Buffer.alloc(LIMIT + 1).toString('base64') });
  assert.equal(over.isError, true);
  assert.equal(over.text, "media file 'over.pdf' is 1048577 bytes, larger than the 1 MB of option 'maxMediaFileDownloadSize'");
  assert.equal(fs.existsSync(path.join(gallery, 'over.pdf')), false);
  assert.deepEqual(fs.readdirSync(gallery).filter((n) => n.startsWith('.')), []);

  await callTool('media.delete', { fileName: 'big report.pdf' });
  assert.deepEqual(await nextMediaChange(), [{ name: 'big report.pdf', action: 'remove' }]);
});
