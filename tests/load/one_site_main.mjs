// scripts/load --one-site: one large website, many builders and a few agents at once; prints the
// figures and exits 0 only when nothing was lost and nothing failed on a lock.
import { runOneSite } from './one_site.mjs';

const USAGE = `usage: scripts/load --one-site [options]
  --builders N   builder clients (default 50)
  --agents N     MCP agents (default 10)
  --elements N   elements in the project before the run (default 20000)
  --seconds N    how long the clients edit (default 30)
  --seed N       seed of the edit plan (default 1)`;

const opts = { builders: 50, agents: 10, elements: 20000, seconds: 30, seed: 1 };
const argv = process.argv.slice(2).filter((a) => a !== '--one-site');
for (let i = 0; i < argv.length; i++) {
  const [name, inline] = argv[i].includes('=') ? argv[i].split(/=(.*)/s) : [argv[i], undefined];
  if (name === '-h' || name === '--help') {
    console.log(USAGE);
    process.exit(0);
  }
  const key = name.replace(/^--/, '');
  const value = inline ?? argv[++i];
  if (!(key in opts) || !/^\d+$/.test(value ?? '')) {
    console.error(`load: bad option ${argv[i - (inline === undefined ? 1 : 0)]}\n${USAGE}`);
    process.exit(2);
  }
  opts[key] = Number(value);
}

const t0 = Date.now();
const log = (text) => console.error(`[${((Date.now() - t0) / 1000).toFixed(1).padStart(6)}s] ${text}`);
const { summary, differences, failures, lockedLines } = await runOneSite({ ...opts, log });
const rows = [
  ['builders / agents', `${summary.builders} / ${summary.agents}`],
  ['project', `${summary.elements} elements, ${summary.fileMb} MB`],
  ['edits', `${summary.builderEdits} builder packets, ${summary.agentCalls} tool calls in ${summary.seconds} s`],
  ['edits/s', summary.editsPerSecond],
  ['send to relay p50 / p99', `${summary.relayP50Ms} / ${summary.relayP99Ms} ms`],
  ['tool call p50 / p99', `${summary.callP50Ms} / ${summary.callP99Ms} ms`],
  ['drain after the clients stop', `${summary.drainMs} ms`],
  ['service RSS (peak)', `${summary.rssMb} MB (${summary.peakRssMb} MB)`],
  ['differences from the database', summary.differences],
  ['unrelayed builder packets', summary.unrelayed],
  ['failed tool calls (on a lock)', `${summary.failedCalls} (${summary.lockedCalls})`],
  ['log lines "database is locked"', summary.lockedLogLines],
];
for (const [k, v] of rows) console.log(`${k.padEnd(32)} ${v}`);
for (const d of differences.slice(0, 10)) console.log(`  difference: ${d}`);
for (const f of failures.slice(0, 10)) console.log(`  failed call: ${f}`);
for (const l of lockedLines.slice(0, 5)) console.log(`  log: ${l}`);
const ok = !differences.length && !failures.length && !lockedLines.length && !summary.unrelayed;
console.log(ok ? 'one-site: ok' : 'one-site: FAILED');
process.exit(ok ? 0 : 1);
