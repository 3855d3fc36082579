// A builder client over WebSocket for the end-to-end tests: packets read in order with next().
import WebSocket from 'ws';
import net from 'node:net';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Opens a connection to `url`; its messages are read in order with next().
export function connectBuilder(url, opts = {}) {
  const ws = new WebSocket(url, { perMessageDeflate: false, ...opts });
  const queue = [];
  const waiters = [];
  const closed = new Promise((resolve) => ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() })));
  ws.on('message', (data) => {
    const text = data.toString();
    if (waiters.length) waiters.shift()(text);
    else queue.push(text);
  });
  ws.on('error', () => {});
  const client = {
    ws,
    closed,
    opened: new Promise((resolve, reject) => {
      ws.once('open', resolve);
      ws.once('unexpected-response', (req, res) => reject(new Error(`HTTP ${res.statusCode}`)));
    }),
    // The next message; with `timeoutMs`, a failure when none comes within it.
    raw(timeoutMs) {
      if (queue.length) return Promise.resolve(queue.shift());
      return new Promise((resolve, reject) => {
        let timer;
        const waiter = (text) => {
          clearTimeout(timer);
          resolve(text);
        };
        waiters.push(waiter);
        if (timeoutMs === undefined) return;
        timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(waiter), 1);
          reject(new Error(`no packet for the builder client within ${timeoutMs} ms`));
        }, timeoutMs);
      });
    },
    async next(timeoutMs) {
      const text = await client.raw(timeoutMs);
      return { text, packet: JSON.parse(text) };
    },
    send: (packet) => ws.send(JSON.stringify(packet)),
    // Every message received and not read yet.
    received: () => queue.splice(0),
    // Reads up to the first packet `isMarker` accepts; every packet before it is returned.
    async until(isMarker) {
      const before = [];
      for (;;) {
        const m = await client.next();
        if (isMarker(m.packet)) return before;
        before.push(m.packet);
      }
    },
  };
  return client;
}

// A packet with all six keys, `fields` over the defaults.
export const makePacket = (domain, fields) =>
  ({ domain, lh: '', pageId: '', actionType: '', data: '', relay: false, ...fields });

// A builder client on `url` joined to `domain` with the login hash `lh`, its "users" answer
// read; its next packets are what came after it.
export async function joinBuilder(url, domain, lh, { name = 'Builder', color = '#FFFFFF' } = {}) {
  const c = connectBuilder(url);
  await c.opened;
  c.send(makePacket(domain, { lh, actionType: 'join', data: JSON.stringify({ id: '0', name, color, isAdmin: false }) }));
  const { packet } = await c.next();
  if (packet.actionType !== 'users') throw new Error(`join of ${name} answered with ${JSON.stringify(packet)}`);
  return c;
}

// The error lines that `svc` wrote since line `from`, up to a barrier line that a fresh session
// causes ("invalid domain"): the service logs in order, so anything caused before the barrier is
// among them.
export async function logBarrier(svc, from) {
  const c = connectBuilder(svc.wsUrl);
  await c.opened;
  c.send(makePacket('', {}));
  await c.closed;
  await svc.waitForLine(/^invalid domain$/, 'stderr', 30000, from);
  const lines = svc.stderr.slice(from);
  return lines.slice(0, lines.indexOf('invalid domain'));
}

// Waits until something accepts TCP connections on the port.
export async function waitListening(port) {
  for (;;) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    await sleep(20);
  }
}
