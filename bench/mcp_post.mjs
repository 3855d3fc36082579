// One JSON-RPC POST to an MCP endpoint over the given keep-alive agent, for the bench clients:
// resolves to the status, the headers, the whole body as text and the moment its last byte came
// (performance.now(), before the body is turned into text).
import http from 'node:http';
import net from 'node:net';

export function mcpPost(url, agent, body, { sessionId, token } = {}) {
  return new Promise((resolve, reject) => {
    const headers = {
      'Content-Type': 'application/json',
      Accept: 'application/json, text/event-stream',
      'Content-Length': Buffer.byteLength(body),
    };
    if (token) headers.Authorization = `Bearer ${token}`;
    if (sessionId) Object.assign(headers, { 'Mcp-Session-Id': sessionId, 'Mcp-Protocol-Version': '2025-06-18' });
    const req = http.request({ host: url.hostname, port: url.port, path: url.pathname, method: 'POST', agent, headers },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const endedAt = performance.now();
          resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString(), endedAt });
        });
      });
    req.on('error', reject);
    req.end(body);
  });
}

// One keep-alive connection that speaks just enough HTTP/1.1 for the bench clients: a request
// written in one piece and an answer framed by its Content-Length, read straight off the socket.
// Node's http module costs a few hundred microseconds a call of its own on these machines, which
// a client that times the service should not add to it. Same result shape as mcpPost.
export class McpConnection {
  constructor(url) {
    this.url = url;
    this.socket = null;
    this.waiting = null;
    this.chunks = [];
    this.have = 0;
  }

  async open() {
    this.socket = net.connect({ host: this.url.hostname, port: Number(this.url.port) });
    this.socket.setNoDelay(true);
    await new Promise((resolve, reject) => {
      this.socket.once('connect', resolve);
      this.socket.once('error', reject);
    });
    this.socket.on('data', (chunk) => this.#take(chunk));
    this.socket.on('error', (e) => this.#fail(e));
    this.socket.on('close', () => this.#fail(new Error('the service closed the connection')));
  }

  close() {
    this.socket?.destroy();
  }

  post(body, { sessionId, token } = {}) {
    let head = `POST ${this.url.pathname} HTTP/1.1\r\nHost: ${this.url.host}\r\nConnection: keep-alive\r\n` +
      'Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n' +
      `Content-Length: ${Buffer.byteLength(body)}\r\n`;
    if (token) head += `Authorization: Bearer ${token}\r\n`;
    if (sessionId) head += `Mcp-Session-Id: ${sessionId}\r\nMcp-Protocol-Version: 2025-06-18\r\n`;
    return new Promise((resolve, reject) => {
      this.waiting = { resolve, reject, head: null, bodyAt: 0, length: 0 };
      this.socket.write(head + '\r\n' + body);
    });
  }

  #take(chunk) {
    this.chunks.push(chunk);
    this.have += chunk.length;
    const w = this.waiting;
    if (!w) return;
    if (!w.head) {
      const all = this.chunks.length === 1 ? this.chunks[0] : Buffer.concat(this.chunks);
      this.chunks = [all];
      const end = all.indexOf('\r\n\r\n');
      if (end < 0) return;
      const lines = all.subarray(0, end).toString('latin1').split('\r\n');
      const headers = {};
      for (const line of lines.slice(1)) {
        const colon = line.indexOf(':');
        headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
      }
      if (headers['content-length'] === undefined) return this.#fail(new Error('an answer without Content-Length'));
      w.head = { status: Number(lines[0].split(' ')[1]), headers };
      w.bodyAt = end + 4;
      w.length = Number(headers['content-length']);
    }
    if (this.have < w.bodyAt + w.length) return;
    const endedAt = performance.now();
    const all = this.chunks.length === 1 ? this.chunks[0] : Buffer.concat(this.chunks);
    const rest = all.subarray(w.bodyAt + w.length);
    this.chunks = rest.length ? [rest] : [];
    this.have = rest.length;
    this.waiting = null;
    w.resolve({ ...w.head, body: all.subarray(w.bodyAt, w.bodyAt + w.length).toString(), endedAt });
  }

  #fail(e) {
    const w = this.waiting;
    this.waiting = null;
    if (w) w.reject(e);
  }
}
