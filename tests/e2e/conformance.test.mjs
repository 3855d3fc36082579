// The public MCP conformance suite's server scenarios against the running service.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startMcpService } from './harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
let svc;

after(async () => {
  if (svc) await svc.stop();
});

test('conformance scenarios server-initialize, ping, tools-list, resources-list pass with a bearer token', async () => {
  const token = 'conformance-token';
  svc = await startMcpService({ McpToken: token });
  const url = svc.mcpUrl.replace('localhost', '127.0.0.1');
  const { code, output } = await new Promise((resolve) => {
    execFile(path.join(root, 'scripts/mcp-conformance'), [url],
      { timeout: 240000, env: { ...process.env, MCP_TOKEN: token } },
      (err, stdout, stderr) => resolve({ code: err ? err.code ?? 1 : 0, output: stdout + stderr }));
  });
  assert.equal(code, 0, output);
  assert.match(output, /all scenarios passed/);
});
