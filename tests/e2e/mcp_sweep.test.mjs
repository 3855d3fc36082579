// Every listed tool called with values of every wrong shape in each of its arguments: each call
// is answered (a result or a protocol error, never a dropped connection or a hang), and the
// service is still whole afterwards.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startMariaDb, makeBuilderPath, startMcpService } from './harness.mjs';
import { connectMcp } from './mcp_client.mjs';

const SITE = 'site-sweep.test';
const HASH = 'c0ffee5eed5a11ce';

let mysql;
let svc;
let mcp;

function nested(depth) {
  let v = {};
  for (let i = 0; i < depth; i++) v = { k: [v] };
  return v;
}

// Values a careless or hostile agent may send for any argument.
const HOSTILE = [
  null, true, false, 0, -1, 1.5, 1e300, -9007199254740993, '', ' ', '\u0000', 'x\u0000y',
  '\ud800', '../../../../etc/passwd', '/etc/passwd', 'gallery/../../dat/project.db',
  "'; DROP TABLE elements; --", '%s%v%q%n', 'é漢🙂', 'x'.repeat(70000), [], [null],
  [1, 'a', {}, []], {}, { '': '' }, nested(40),
];

async function answered(name, args) {
  try {
    const r = await mcp.callTool({ name, arguments: args }, undefined, { timeout: 20000 });
    assert.ok(Array.isArray(r.content), `${name}: no content`);
    if (r.isError) assert.ok(r.content[0]?.text, `${name}: an error without text`);
  } catch (e) {
    // A protocol error is an answer; a transport failure or a time-out is not.
    assert.equal(typeof e.code, 'number', `${name} ${JSON.stringify(args).slice(0, 200)}: ${e.stack}`);
    assert.notEqual(e.code, -32001, `${name}: timed out`);
  }
}

before(async () => {
  mysql = await startMariaDb();
  await mysql.addLogin(HASH, SITE, SITE);
  const made = makeBuilderPath([SITE]);
  svc = await startMcpService({}, { builderPath: made.builderPath, mysql });
  mcp = await connectMcp(svc.mcpUrl, { name: 'e2e-sweep' });
});

after(async () => {
  await mcp?.close();
  if (svc) await svc.stop();
  if (mysql) await mysql.close();
});

test('every tool answers every wrong shape of every argument, and the service stays whole', { timeout: 600000 }, async () => {
  const { tools } = await mcp.listTools();
  assert.ok(tools.length > 10, tools.map((t) => t.name).join(','));
  let calls = 0;
  for (const tool of tools) {
    const props = Object.keys(tool.inputSchema?.properties ?? {}).filter((p) => p !== 'loginHashOrSharedLink');
    const base = { loginHashOrSharedLink: HASH };
    await answered(tool.name, {});
    await answered(tool.name, { ...base, unknownArgument: nested(3) });
    for (const value of HOSTILE) {
      for (const p of props) {
        await answered(tool.name, { ...base, [p]: value });
        calls++;
      }
      // Every argument at once with the same value.
      await answered(tool.name, { ...base, ...Object.fromEntries(props.map((p) => [p, value])) });
      calls++;
    }
  }
  assert.ok(calls > 100, String(calls));

  // Still serving: a plain call on the same session, and the process still runs.
  const r = await mcp.callTool({ name: 'elements.search', arguments: { loginHashOrSharedLink: HASH, id: 'home-body' } });
  assert.ok(!r.isError, r.content?.[0]?.text);
  assert.equal(r.structuredContent.count, 1);
  assert.equal(svc.proc.exitCode, null);
  const fatal = svc.stderr.filter((l) => /terminate called|Aborted|Segmentation|AddressSanitizer|runtime error/.test(l));
  assert.deepEqual(fatal, []);
});
