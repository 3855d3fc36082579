// The MCP layer alone (tests/tools/mcp_shim) spoken to by the official SDK client over real HTTP.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { binaryPath } from './harness.mjs';
import { connectMcp } from './mcp_client.mjs';

const shimPath = path.join(path.dirname(binaryPath), 'tests', 'tools', 'mcp_shim');
const skip = fs.existsSync(shimPath) ? false : `no ${shimPath} (build the mcp_shim target)`;

let shim;
let url;

before(async () => {
  if (skip) return;
  shim = spawn(shimPath, ['0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: shim.stdout });
  for await (const line of lines) {
    const m = /^listening on (\S+)$/.exec(line);
    if (m) {
      url = new URL(m[1]);
      break;
    }
  }
  assert.ok(url, 'the shim did not start');
});

after(() => shim?.kill('SIGKILL'));

async function connect() {
  const client = await connectMcp(url, { name: 'layer-test' });
  return { client, transport: client.transport };
}

test('initialize negotiates the newest version and announces the identity', { skip }, async () => {
  const { client, transport } = await connect();
  assert.equal(transport.protocolVersion, '2025-11-25');
  assert.match(transport.sessionId, /^[0-9a-f]{32}$/);
  assert.deepEqual(client.getServerVersion(), { name: 'Sample MCP Server', version: '0.0.1' });
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: true }, resources: {} });
  assert.equal(client.getInstructions(), 'A sample server for protocol tests.');
  const other = await connect();
  assert.notEqual(other.transport.sessionId, transport.sessionId);
  await other.client.close();
  await client.close();
});

test('tools are listed and called', { skip }, async () => {
  const { client } = await connect();
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ['sample.echo']);
  assert.deepEqual(tools[0].inputSchema.required, ['text']);
  assert.deepEqual(tools[0].annotations, {
    readOnlyHint: true,
    destructiveHint: false,
    idempotentHint: true,
    openWorldHint: false,
  });
  assert.deepEqual(await client.callTool({ name: 'sample.echo', arguments: { text: 'hi' } }), {
    content: [{ type: 'text', text: 'Echoed.' }],
    structuredContent: { text: 'hi' },
  });
  const refused = await client.callTool({ name: 'sample.echo', arguments: { text: 5 } });
  assert.equal(refused.isError, true);
  await assert.rejects(client.callTool({ name: 'nope', arguments: {} }), /-32602/);
  await client.close();
});

test('resources are listed and read', { skip }, async () => {
  const { client } = await connect();
  const { resources } = await client.listResources();
  assert.deepEqual(resources, [{ uri: 'sample://guide.md', name: 'guide.md', mimeType: 'text/markdown', size: 7 }]);
  assert.deepEqual(await client.readResource({ uri: 'sample://guide.md' }), {
    contents: [{ uri: 'sample://guide.md', mimeType: 'text/markdown', text: '# Guide' }],
  });
  await assert.rejects(client.readResource({ uri: 'sample://none' }), /-32002/);
  assert.deepEqual(await client.listResourceTemplates(), { resourceTemplates: [] });
  await client.close();
});

test('a terminated session is gone', { skip }, async () => {
  const { client, transport } = await connect();
  const id = transport.sessionId;
  await client.ping();
  await transport.terminateSession();
  const res = await fetch(url, {
    method: 'POST',
    headers: {
      'Content-Type': 'application/json',
      Accept: 'application/json, text/event-stream',
      'Mcp-Session-Id': id,
    },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }),
  });
  assert.equal(res.status, 404);
  await client.close();
});
