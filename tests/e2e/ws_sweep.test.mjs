// Builder packets of every kind with fields and data of every wrong shape, from a joined client:
// the service goes on, another client of the website is never dropped, and relays still reach it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startMariaDb, makeBuilderPath, startService } from './harness.mjs';
import { joinBuilder, makePacket, waitListening } from './builder_client.mjs';

const SITE = 'site-wsweep.test';
const SENDER = 'lh-wsweep-sender';
const WATCHER = 'lh-wsweep-watcher';

let mysql;
let svc;

before(async () => {
  mysql = await startMariaDb();
  await mysql.addLogin(SENDER, SITE, SITE);
  await mysql.addLogin(WATCHER, SITE, SITE);
  const { builderPath } = makeBuilderPath([SITE]);
  svc = await startService({ FullLog: false }, { builderPath, mysql });
  await waitListening(svc.port);
});

after(async () => {
  if (svc) await svc.stop();
  if (mysql) await mysql.close();
});

const join = (lh, name) => joinBuilder(svc.wsUrl, SITE, lh, { name, color: '#000000' });

const ACTIONS = ['add', 'move', 'remove', 'resize', 'update-property', 'update-module-property', 'select',
  'join', 'leave', 'users', 'no-such-action', ''];
const deep = (n) => '['.repeat(n) + ']'.repeat(n);
const DATA = [
  '', 'null', 'x', '[]', '{}', '5', '"text"', '1e400', '{"id":5}', '{"Id":"new","After":"yes"}',
  '{"id":"new","class":"TextArea","parentId":"home-body"}',
  '{"id":"w1","class":"TextArea","parentId":"home-body","content":{"text":"a"}}',
  '{"id":"w2","class":"LayoutElement","parentId":"missing-parent","content":{"children":[{"id":"w3","class":"TextArea"}]}}',
  '{"id":"w4","class":"TextArea","parentId":"w4"}',
  '{"Id":"home-body","ParentId":"home-body","RefId":"home-body","After":true}',
  '{"Id":"home-body","Left":"x","Top":null,"Width":[],"Height":{}}',
  '{"Id":"home-body","Properties":{"width":"50%","content":{"x":1}}}',
  '{"Id":"SiteModule","Properties":{"languages":5,"anchors":"x"}}',
  '{"Id":"StoreModule","Properties":null}', '{"Id":"BlogModule","Properties":{"a":1}}',
  '{"Id":"home-body","Properties":"not an object"}', '{"Id":"home-body","FromAllPages":1}',
  '{"id":"\u0000","userId":5}', "{\"id\":\"'; DROP TABLE elements; --\",\"class\":\"TextArea\",\"parentId\":\"home-body\"}",
  deep(200), deep(20000), JSON.stringify({ id: 'w5', class: 'TextArea', parentId: 'home-body', text: 'y'.repeat(700000) }),
];
// Fields of the wrong JSON type make the packet undecodable.
const FIELDS = [{ domain: 5 }, { relay: 'yes' }, { data: { a: 1 } }, { pageId: null }, { actionType: [] }, { domain: '' },
  { domain: 'other-site.test' }, { lh: 7 }];

test('packets of every kind and shape leave the service and the other clients whole', { timeout: 300000 }, async () => {
  const watcher = await join(WATCHER, 'Watcher');
  let sender = await join(SENDER, 'Sender');
  let sent = 0;
  let ended = 0;
  // Sends one packet and waits until the service has read it: a ping sent after it is answered
  // only then, or the session has ended over it (and the next packet gets a new one).
  const send = async (p) => {
    if (sender.ws.readyState !== sender.ws.OPEN) {
      ended++;
      sender = await join(SENDER, 'Sender');
    }
    if (Buffer.isBuffer(p)) sender.ws.send(p, { binary: true });
    else sender.send(p);
    sent++;
    const ws = sender.ws;
    await new Promise((resolve) => {
      const done = () => {
        ws.off('pong', done);
        ws.off('close', done);
        resolve();
      };
      ws.on('pong', done);
      ws.on('close', done);
      try { ws.ping(); } catch { done(); }
    });
  };
  for (const actionType of ACTIONS) {
    for (const data of DATA) {
      for (const pageId of ['home', '!common', '../../x']) {
        await send(makePacket(SITE, { actionType, data, pageId }));
        await send(makePacket(SITE, { actionType, data, pageId, relay: true }));
      }
    }
    for (const f of FIELDS) await send({ ...makePacket(SITE, { actionType, data: '{}' }), ...f });
  }
  // Not text at all.
  await send(Buffer.from([0xff, 0xfe, 0x00, 0x7b]));
  assert.ok(sent > 500, String(sent));
  assert.ok(ended > 50, `only ${ended} sessions ended`);

  // The watcher is still there and gets what a sound sender relays next (a fresh one: the last
  // packets may have ended the old one's session without its knowing yet).
  sender.ws.close();
  sender = await join(SENDER, 'Sender');
  sender.send(makePacket(SITE, { actionType: 'select', data: JSON.stringify({ id: 'sweep-marker' }) }));
  await watcher.until((p) => p.actionType === 'select' && JSON.parse(p.data).id === 'sweep-marker');
  assert.equal(watcher.ws.readyState, watcher.ws.OPEN);
  assert.equal(svc.proc.exitCode, null);
  const fatal = svc.stderr.filter((l) => /terminate called|Aborted|Segmentation|AddressSanitizer|runtime error/.test(l));
  assert.deepEqual(fatal, []);
  watcher.ws.close();
  sender.ws.close();
});
