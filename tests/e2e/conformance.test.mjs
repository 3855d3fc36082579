// The public MCP conformance suite's server scenarios against the running service.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { startService } from './harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
let svc;

after(async () => {
  if (svc) await svc.stop();
});

async function waitPort(port) {
  for (let i = 0; i < 200; i++) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => {
        s.destroy();
        resolve(true);
      });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    await sleep(25);
  }
  throw new Error(`port ${port} never opened`);
}

test('conformance scenarios server-initialize, ping, tools-list, resources-list pass', async () => {
  // The suite cannot send a bearer token, so this endpoint runs without one.
  svc = await startService({ McpPort: true });
  await svc.waitForLine(/^MCP listening on http:\/\/0\.0\.0\.0:\d+\/mcp \.\.\.$/);
  await waitPort(Number(new URL(svc.mcpUrl).port));
  const url = svc.mcpUrl.replace('localhost', '127.0.0.1');
  const { code, output } = await new Promise((resolve) => {
    execFile(path.join(root, 'scripts/mcp-conformance'), [url], { timeout: 240000 },
      (err, stdout, stderr) => resolve({ code: err ? err.code ?? 1 : 0, output: stdout + stderr }));
  });
  assert.equal(code, 0, output);
  assert.match(output, /all scenarios passed/);
});
