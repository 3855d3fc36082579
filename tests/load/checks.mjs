// The checks of the load run that work on what was recorded: one common order of the relayed
// packets per website, the elements in the project databases, and latency percentiles.
import { execFile } from 'node:child_process';

// Whether the sequences that the clients of one website received fit one total order, together
// with each sender's own send order (a session applies and relays its packets one at a time).
// `n`: the website's edits, numbered 0..n-1; `received`: per client the numbers in the order
// received; `sent`: per client its numbers in send order. Returns null when they fit, else a
// text that names a disagreement.
export function checkCommonOrder(n, received, sent) {
  const heads = new Int32Array(n).fill(-1); // adjacency lists as linked edges
  const next = [];
  const to = [];
  const indegree = new Int32Array(n);
  const addChain = (seq) => {
    for (let i = 1; i < seq.length; i++) {
      const a = seq[i - 1];
      const b = seq[i];
      to.push(b);
      next.push(heads[a]);
      heads[a] = to.length - 1;
      indegree[b]++;
    }
  };
  for (const seq of received) addChain(seq);
  for (const seq of sent) addChain(seq);

  const ready = [];
  for (let v = 0; v < n; v++) if (indegree[v] === 0) ready.push(v);
  let done = 0;
  while (ready.length) {
    const v = ready.pop();
    done++;
    for (let e = heads[v]; e !== -1; e = next[e]) {
      if (--indegree[to[e]] === 0) ready.push(to[e]);
    }
  }
  if (done === n) return null;
  return explainDisorder(received, sent);
}

// A first pair of packets that two clients saw in opposite orders, or a sender's two packets
// that a client saw reversed.
function explainDisorder(received, sent) {
  const positions = received.map((seq) => {
    const m = new Map();
    seq.forEach((t, i) => m.set(t, i));
    return m;
  });
  for (let a = 0; a < received.length; a++) {
    for (let b = a + 1; b < received.length; b++) {
      const inB = received[a].filter((t) => positions[b].has(t));
      const inA = received[b].filter((t) => positions[a].has(t));
      for (let i = 0; i < inB.length; i++) {
        if (inB[i] !== inA[i]) {
          return `clients #${a} and #${b} disagree: #${a} got edit ${inB[i]} where #${b} got edit ${inA[i]}`;
        }
      }
    }
  }
  for (let r = 0; r < received.length; r++) {
    for (let s = 0; s < sent.length; s++) {
      let last = -1;
      let lastTag = -1;
      for (const t of sent[s]) {
        const p = positions[r].get(t);
        if (p === undefined) continue;
        if (p < last) return `client #${r} got edit ${t} of client #${s} before its earlier edit ${lastTag}`;
        last = p;
        lastTag = t;
      }
    }
  }
  return 'the orders form a cycle';
}

// Runs the sqlite3 command-line shell read-only on `file`; resolves with the rows of -json output.
export function sqliteJson(file, sql) {
  return new Promise((resolve, reject) => {
    execFile('sqlite3', ['-readonly', '-json', file, sql], { maxBuffer: 256 << 20 }, (err, stdout, stderr) => {
      if (err) return reject(new Error(`sqlite3 ${file}: ${stderr.trim() || err.message}`));
      const text = stdout.trim();
      try {
        resolve(text ? JSON.parse(text) : []);
      } catch (e) {
        reject(new Error(`sqlite3 ${file}: unreadable output: ${e.message}`));
      }
    });
  });
}

// Compares the elements of one website's database with what the edits must have left there.
// `expected`: Map id -> { id, class, parentId, x, y, width, height, label }. Resolves with
// { found, missing, wrong, integrity, examples: [texts] }.
export async function checkSiteDb(file, expected, pageId) {
  const result = { found: 0, missing: 0, wrong: 0, integrity: 'not read', examples: [] };
  const note = (text) => {
    if (result.examples.length < 5) result.examples.push(text);
  };
  const [integrity] = await sqliteJson(file, 'PRAGMA quick_check');
  result.integrity = integrity ? Object.values(integrity)[0] : 'no answer';
  const rows = await sqliteJson(file,
    "SELECT id, pageId, parentId, class, CAST(data AS TEXT) AS data FROM elements WHERE id LIKE 'ld-%'");
  const byId = new Map(rows.map((r) => [r.id, r]));
  for (const [id, want] of expected) {
    const row = byId.get(id);
    if (!row) {
      result.missing++;
      note(`${id}: not stored`);
      continue;
    }
    result.found++;
    let data;
    try {
      data = JSON.parse(row.data);
    } catch {
      data = null;
    }
    const got = {
      pageId: row.pageId, parentId: row.parentId, class: row.class,
      x: data?.x, y: data?.y, width: data?.width, height: data?.height, label: data?.content?.label,
    };
    const wantAll = { pageId, ...want };
    const diffs = Object.keys(got).filter((k) => got[k] !== wantAll[k]);
    if (diffs.length) {
      result.wrong++;
      note(`${id}: ${diffs.map((k) => `${k} ${JSON.stringify(got[k])} (want ${JSON.stringify(wantAll[k])})`).join(', ')}`);
    }
  }
  return result;
}

// The p-th percentile (0..100) of an already sorted array, by nearest rank.
export function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  const rank = Math.ceil((p / 100) * sorted.length);
  return sorted[Math.min(sorted.length - 1, Math.max(0, rank - 1))];
}
