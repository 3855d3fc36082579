// One JSON-RPC POST to an MCP endpoint over the given keep-alive agent, for the bench clients:
// resolves to the status, the headers, the whole body as text and the moment its last byte came
// (performance.now(), before the body is turned into text).
import http from 'node:http';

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
