// One website under heavy collaborative load: builders and agents edit a large project at once;
// every relayed or answered edit must be stored, the watcher's replayed view must equal the
// database, and nothing may fail on "database is locked".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { runOneSite } from '../load/one_site.mjs';

test('many builders and agents on one large website lose nothing', { timeout: 180000 }, async () => {
  const { summary, differences, failures, lockedLines } = await runOneSite({
    builders: 20, agents: 4, elements: 20000, seconds: 12,
  });
  console.log(JSON.stringify(summary));
  assert.deepEqual(differences.slice(0, 20), [], JSON.stringify(summary));
  assert.deepEqual(failures.slice(0, 20), []);
  assert.deepEqual(lockedLines.slice(0, 20), []);
  assert.equal(summary.unrelayed, 0, JSON.stringify(summary));
  assert.ok(summary.builderEdits > 0 && summary.agentCalls > 0, JSON.stringify(summary));
});
